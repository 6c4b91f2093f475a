// Starting system programs: by absolute path, with an argument vector, never
// through a shell or a search of PATH. The child gets the caller's environment
// and working directory, standard input on the null device, and none of the
// caller's other descriptors. Waiting has no time limit.
#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"

// How a program that was started came to its end.
struct ProcessEnd {
  bool signaled = false;  // ended by a signal instead of exiting
  int code = 0;           // the exit status, or the signal's number when signaled

  bool succeeded() const { return !signaled && code == 0; }
  // "exit status 3", or "signal: " and the system's description of the
  // signal in lower case ("signal: killed").
  std::string text() const;
};

struct CapturedRun {
  ProcessEnd end;
  std::string output;  // standard output and standard error, in the order written
};

// Runs `path` with argument vector {path, args...} and waits for it, capturing
// its standard output and standard error together through one pipe. Fails
// when the program cannot be started ("start <path>: <reason>") or its end
// cannot be learnt.
Result<CapturedRun> runCapturingOutput(const std::string& path, const std::vector<std::string>& args);

// As runCapturingOutput, with standard output and standard error on the null
// device as well.
Result<ProcessEnd> runQuietly(const std::string& path, const std::vector<std::string>& args);
