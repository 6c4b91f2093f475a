/*
 * Drives launchctl to remove the helper's job and to load it again. bootOut must finish before
 * bootstrap is called, since a job still going away can make the load fail. Both judge by exit
 * status alone, not by launchctl's wording.
 */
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

constexpr int ioError = 5;        // EIO, launchctl's catch-all
constexpr int inProgress = 37;    // EALREADY
const char* const loginItemsHint =
    "The service may be switched off: allow it under System Settings > General > Login Items "
    "(Allow in the Background).\n";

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

}  // namespace

void bootOut() {
  runQuietly(launchctlPath, {"bootout", serviceTarget});
  auto deadline = std::chrono::steady_clock::now() + jobGoneLimit;
  while (jobListed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(jobGonePoll);
}

Error bootstrap() {
  const std::vector<std::string> args = {"bootstrap", "system", plistPath};
  Result<CapturedRun> run = runCapturingOutput(launchctlPath, args);
  if (exitStatus(run) == ioError || exitStatus(run) == inProgress) {
    std::this_thread::sleep_for(bootstrapRetryPause);
    run = runCapturingOutput(launchctlPath, args);
  }
  Error err = runError(launchctlPath, args, run);
  // Judges the last run: the hint appears only if the retry too ended with 5.
  if (!err || exitStatus(run) != ioError) return err;
  std::string text = err.text();
  if (!text.empty() && text.back() != '\n') text += '\n';
  return Error(text + loginItemsHint);
}
