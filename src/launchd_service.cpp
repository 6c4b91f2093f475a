#include "src/launchd_service.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "adapters/process.hpp"
#include "src/platform.hpp"
#include "src/service_paths.hpp"

namespace {

using namespace std::chrono_literals;

// How long bootOut waits for launchd to forget the job, and how often it asks.
constexpr auto jobGoneLimit = 5s;
constexpr auto jobGonePoll = 100ms;
// The pause before the one retry of a failed bootstrap.
constexpr auto bootstrapRetryPause = 1s;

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
  return end.ok() && end->succeeded();
}

int exitStatus(const Result<CapturedRun>& run) {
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
  Result<CapturedRun> run = enableAndBootstrap(args);
  if (exitStatus(run) == ioError || exitStatus(run) == inProgress) {
    std::this_thread::sleep_for(bootstrapRetryPause);
    run = enableAndBootstrap(args);
  }
  Error err = runError(launchctlPath, args, run);
  std::string hint = hintFor(exitStatus(run));
  if (!err || hint.empty()) return err;
  std::string text = err.text();
  if (!text.empty() && text.back() != '\n') text += '\n';
  return Error(text + hint);
}
