// Starting system programs: by absolute path, with an argument vector, never
// through a shell or a search of PATH. The child gets a fixed, minimal
// environment (childEnvironment, nothing of the caller's), the caller's
// working directory, standard input on the null device, and none of the
// caller's other descriptors. It runs in a process group of its own, so that
// a program that outlives its time limit is killed with whatever it started.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/error.hpp"

// The whole environment of every child program.
inline constexpr const char* childEnvironment[] = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};

// How long a system program may run before it is killed: generous for any
// honest ifconfig, route, ip or launchctl, short enough that a hung one does
// not hold the daemon for good.
inline constexpr std::chrono::milliseconds programTimeLimit{30000};

// How a program that was started came to its end.
struct ProcessEnd {
  bool signaled = false;  // ended by a signal instead of exiting
  int code = 0;           // the exit status, or the signal's number when signaled
  // Set when the program was killed for outliving this time limit.
  std::chrono::milliseconds timedOutAfter{0};

  bool succeeded() const { return !signaled && code == 0 && timedOutAfter.count() == 0; }
  // "exit status 3", "signal: " and signalWords of the system's description
  // ("signal: killed"), or "timed out after 30s: signal: killed".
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
// still running after `limit` is killed (its whole process group) and reaped;
// its end then says so. Fails when the program cannot be started
// ("start <path>: <reason>") or its end cannot be learnt.
Result<CapturedRun> runCapturingOutput(const std::string& path, const std::vector<std::string>& args,
                                       std::chrono::milliseconds limit = programTimeLimit);

// As runCapturingOutput, with standard output and standard error on the null
// device as well.
Result<ProcessEnd> runQuietly(const std::string& path, const std::vector<std::string>& args,
                              std::chrono::milliseconds limit = programTimeLimit);
