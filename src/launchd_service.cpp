#include "src/launchd_service.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "adapters/process.hpp"
#include "src/platform.hpp"
#include "src/service_paths.hpp"
#include "src/test_switch.hpp"

namespace {

using namespace std::chrono_literals;

// How long bootOut waits for launchd to forget the job, and how often it asks.
constexpr auto jobGoneLimit = 5s;
constexpr auto jobGonePoll = 100ms;
// launchd refuses a bootstrap with 5 or 37 for some seconds after a bootout
// (3 to 5 are reported) while it tears the old job down, even once print no
// longer lists it. Such refusals are retried, the pauses doubling from the
// first to the longest, for as long as the limit allows.
constexpr auto bootstrapRetryLimit = 15s;
constexpr auto firstRetryPause = 250ms;
constexpr auto longestRetryPause = 1s;
// Shortens bootstrapRetryLimit while the test switch is on.
constexpr const char* bootstrapLimitVariable = "VELMO_HELPER_TEST_BOOTSTRAP_MS";

constexpr int ioError = 5;           // EIO, launchctl's catch-all
constexpr int inProgress = 37;       // EALREADY
constexpr int serviceDisabled = 119;  // launchd's "Service is disabled"

// What a failed bootstrap's status may mean, and what to do; empty when
// launchctl's own words say it all.
std::string hintFor(int status) {
  if (status == ioError)
    return "One possible cause: the service is switched off under System Settings > General > Login Items "
           "(Allow in the Background).\n";
  if (status == serviceDisabled)
    return std::string("launchd keeps the service disabled although install enabled it (a configuration "
                       "profile may hold it off): see `launchctl print-disabled system`, run `sudo launchctl "
                       "enable ") +
           serviceTarget + "` and install again.\n";
  return "";
}

bool jobListed() {
  Result<ProcessEnd> end = runQuietly(launchctlPath, {"print", serviceTarget});
  // A launchctl that could not be run also counts as "not listed", which ends the wait in bootOut.
  return end.ok() && end->succeeded();
}

int exitStatus(const Result<CapturedRun>& run) {
  // -1 stands for a run that never started or was ended by a signal, so neither is mistaken for
  // status 5 or 37.
  return run.ok() && !run->end.signaled ? run->end.code : -1;
}

// A disabled label (`launchctl disable`, or `launchctl unload -w` in an
// uninstall script) stays disabled in launchd's database after its property
// list is gone and across restarts, and bootstrap then fails with 119 (5 on
// some releases). Clearing that is part of every bootstrap; a failure here
// shows in the bootstrap that follows.
Result<CapturedRun> enableAndBootstrap(const std::vector<std::string>& args) {
  (void)runQuietly(launchctlPath, {"enable", serviceTarget});
  return runCapturingOutput(launchctlPath, args);
}

}  // namespace

void bootOut() {
  // Fails when the service is not loaded; whether it is gone is what counts.
  (void)runQuietly(launchctlPath, {"bootout", serviceTarget});
  auto deadline = std::chrono::steady_clock::now() + jobGoneLimit;
  while (jobListed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(jobGonePoll);
}

Error bootstrap() {
  const std::vector<std::string> args = {"bootstrap", "system", plistPath};
  const auto deadline =
      std::chrono::steady_clock::now() + shortenedForTests(bootstrapLimitVariable, bootstrapRetryLimit);
  std::chrono::milliseconds pause = firstRetryPause;
  Result<CapturedRun> run = enableAndBootstrap(args);
  while ((exitStatus(run) == ioError || exitStatus(run) == inProgress) &&
         std::chrono::steady_clock::now() + pause <= deadline) {
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::milliseconds>(pause * 2, longestRetryPause);
    run = enableAndBootstrap(args);
  }
  Error err = runError(launchctlPath, args, run);
  std::string hint = hintFor(exitStatus(run));
  if (!err || hint.empty()) return err;
  std::string text = err.text();
  if (!text.empty() && text.back() != '\n') text += '\n';
  return Error(text + hint);
}
