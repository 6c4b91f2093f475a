// Starting system programs: by absolute path, with an argument vector, never
// through a shell or a search of PATH. The child gets a fixed, minimal
// environment (childEnvironment, nothing of the caller's), the caller's
// working directory, standard input on the null device, and none of the
// caller's other descriptors. It runs in a process group of its own, so that
// a program that outlives its deadline is killed with whatever it started.
//
// A program past its deadline gets SIGKILL at once, with no SIGTERM first:
// the programs run here are one-shot configuration calls with nothing to
// save, a grace would only spend the time of the change waiting on them, and
// a program that hangs seldom honours SIGTERM anyway. One that has still not
// ended killGrace after SIGKILL (stuck in the kernel, in uninterruptible
// sleep) is left running: it is reaped once it ends, and the caller goes on.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/deadline.hpp"
#include "common/error.hpp"

// The whole environment of every child program.
inline constexpr const char* childEnvironment[] = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};

// How long a system program may run before it is killed: generous for any
// honest ifconfig, route, ip or launchctl, short enough that a hung one does
// not hold the daemon for good.
inline constexpr std::chrono::milliseconds programTimeLimit{30000};

// How long a killed program may take to end before it is left running.
inline constexpr std::chrono::milliseconds killGrace{1000};

// How many programs may be left running at once. With that many still
// there, no program is started: a host whose programs hang in the kernel
// cannot be configured anyway, and the helper must not gather processes
// without bound.
inline constexpr size_t strayLimit = 8;

// How a program that was started came to its end.
struct ProcessEnd {
  bool signaled = false;  // ended by a signal instead of exiting
  int code = 0;           // the exit status, or the signal's number when signaled
  // The words of the deadline the program was killed at ("timed out after
  // 30s"); empty when it ended before it.
  std::string timedOut;
  // Killed at its deadline but still running killGrace later, and left
  // running: `signaled` and `code` say nothing.
  bool leftRunning = false;

  bool succeeded() const { return !signaled && code == 0 && timedOut.empty(); }
  // "exit status 3", "signal: " and signalWords of the system's description
  // ("signal: killed"), behind the deadline's words when it was killed at
  // one ("timed out after 30s: signal: killed"), or "timed out after 30s:
  // still running after SIGKILL, left to end on its own".
  std::string text() const;
};

// A signal's description as ProcessEnd::text shows it: the system's words
// (strsignal) begun in lower case, without the ": 9"-style number that
// Apple's strsignal appends ("Killed: 9" reads "killed" as on Linux).
std::string signalWords(const std::string& systemDescription);

struct CapturedRun {
  ProcessEnd end;
  std::string output;  // standard output and standard error, in the order written
};

// Runs `path` with argument vector {path, args...} and waits for it, capturing
// its standard output and standard error together through one pipe. A program
// still running at `deadline` is killed (its whole process group) and
// reaped, or left running (see above); its end then says so. Fails when the
// program cannot be started ("start <path>: <reason>", also with strayLimit
// programs left running), when the deadline has passed before it starts
// ("<the deadline's words>: not started"), or when its end cannot be learnt.
// Safe from any thread.
Result<CapturedRun> runCapturingOutput(const std::string& path, const std::vector<std::string>& args,
                                       const Deadline& deadline = Deadline::after(programTimeLimit));

// As runCapturingOutput, with standard output and standard error on the null
// device as well.
Result<ProcessEnd> runQuietly(const std::string& path, const std::vector<std::string>& args,
                              const Deadline& deadline = Deadline::after(programTimeLimit));

// Where the runner tells, one line each, of a program it left running and of
// its end later: "<path> (pid <n>) did not end when killed; left running"
// and "<path> (pid <n>), left running, has ended". Until set, nowhere.
void setStrayLog(std::function<void(const std::string&)> log);
