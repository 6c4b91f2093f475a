// What the daemon and the installer need from the host: running system
// programs, and giving the tunnel interface its address, MTU, up state and
// routes. Every argument handed to a program is a fixed word or the canonical
// text of a parsed value, never text taken from a request. Four files carry
// it; each part below names its file.
#pragma once

#include <string>
#include <vector>

#include "adapters/process.hpp"
#include "common/deadline.hpp"
#include "common/error.hpp"
#include "src/ipv4.hpp"

// ---- running programs (sh.cpp) ----
// Runs a system program by absolute path with its arguments and waits for it,
// up to programTimeLimit or `deadline`, whichever comes first; a program that
// outlives it is killed, and none is started once `deadline` has passed. Its
// standard input is the null device; its standard output and standard error
// are captured together; its environment is the fixed minimal one. On
// success it hands back what the program wrote. On failure the error text is
// commandError's, where the cause is "exit status N", "signal:
// <description>", "timed out after 30s: signal: killed" (or the deadline's
// own words: "the change timed out after 60s: signal: killed"), "<the
// deadline's words>: not started" or the start failure. Safe to call from
// any thread.
Result<std::string> runProgram(const std::string& path, const std::vector<std::string>& args,
                               const Deadline& deadline = Deadline::never());

// As runProgram, for callers that need no output.
Error sh(const std::string& path, const std::vector<std::string>& args);

// The error of a failed command: "<path> [<args joined by spaces>]: <cause>
// <output>", where the output is exactly what the program wrote (often ending
// in a newline, or empty).
Error commandError(const std::string& path, const std::vector<std::string>& args, const std::string& cause,
                   const std::string& output);

// The error of `run` in commandError's form, or none when the program
// succeeded: the form runProgram gives, for callers that look at the exit
// status first.
Error runError(const std::string& path, const std::vector<std::string>& args, const Result<CapturedRun>& run);

// Runs one system program; the host operations below go through it so that
// tests can observe their command sequences and make a command fail.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Same contract as runProgram.
  virtual Result<std::string> run(const std::string& path, const std::vector<std::string>& args,
                                  const Deadline& deadline) = 0;
};

// The runner that really runs the programs, through runProgram.
CommandRunner& systemCommandRunner();

// The programs of one piece of work, such as a change of the tunnel: each
// run through a runner and stopped at the work's deadline when that comes
// before the program's own time limit. What the host operations below run
// their programs through; made from a runner alone, it has no deadline but
// each program's own.
class Commands {
 public:
  Commands(CommandRunner& runner, Deadline deadline = Deadline::never())
      : runner_(runner), deadline_(std::move(deadline)) {}

  Result<std::string> run(const std::string& path, const std::vector<std::string>& args) const {
    return runner_.run(path, args, deadline_);
  }

 private:
  CommandRunner& runner_;
  Deadline deadline_;
};

// ---- the tunnel interface, for the host built for (platform.cpp) ----
// Gives the freshly created interface `name` the address `prefix` (host bits
// kept), the MTU and the up state, then adds one route through it per entry of
// `routes` (host bits cleared), in order and once each however often it is
// listed, with the host's programs run through `commands`. Hands back the routes
// that now go through the interface on this call's account, in order: each one
// added, and each one the system refused because it already went through this
// interface (as the interface's own address does). A route the system refused
// for any other reason, as it does one that another interface holds, fails
// like any command. The first failing command ends the sequence and its error
// is returned unchanged; what earlier commands did stays in effect.
Result<std::vector<Ipv4Prefix>> configureInterface(const Commands& commands, const std::string& name,
                                                   const Ipv4Prefix& prefix, int mtu,
                                                   const std::vector<Ipv4Prefix>& routes);

// Deletes, in order and once each, those of `added` (as configureInterface
// handed them back) that still go through the interface `name`; a route that
// now goes elsewhere belongs to someone else and is left alone. Failures are
// ignored and the remaining deletions go ahead; the interface itself is left
// as it is, for its owner to close.
void unconfigureInterface(const Commands& commands, const std::string& name,
                          const std::vector<Ipv4Prefix>& added);

// What restoreInterface put back.
struct Restored {
  bool address = false;            // the address was gone and was added again
  bool mtu = false;                // the MTU had another value and was set again
  std::vector<Ipv4Prefix> routes;  // gone and added again, in the order of `added`
};

// After the interface `name` went down and came back up (which takes its
// routes away): gives it the address `prefix` again if it is gone and the
// MTU if it has another one, then adds again, in order and once each, every
// route of `added` (as configureInterface handed them back) that no longer
// goes through it. The system refuses to add a route whose place another
// program's route took meanwhile, which is left alone: a refusal fails the
// restoration, since traffic for that prefix would no longer take the
// tunnel. The first failure ends the sequence and is returned unchanged;
// what was done stays.
Result<Restored> restoreInterface(const Commands& commands, const std::string& name, const Ipv4Prefix& prefix,
                                  int mtu, const std::vector<Ipv4Prefix>& added);

// The two hosts' command sequences. The entry points above use the one for
// the host the helper was built for.
// ---- macOS: ifconfig and route (platform_darwin.cpp) ----
namespace darwin {
Result<std::vector<Ipv4Prefix>> configureInterface(const Commands& commands, const std::string& name,
                                                   const Ipv4Prefix& prefix, int mtu,
                                                   const std::vector<Ipv4Prefix>& routes);
void unconfigureInterface(const Commands& commands, const std::string& name,
                          const std::vector<Ipv4Prefix>& added);
Result<Restored> restoreInterface(const Commands& commands, const std::string& name, const Ipv4Prefix& prefix,
                                  int mtu, const std::vector<Ipv4Prefix>& added);
}  // namespace darwin

// ---- Linux: ip (platform_linux.cpp) ----
#ifdef __linux__
namespace linuxhost {
Result<std::vector<Ipv4Prefix>> configureInterface(const Commands& commands, const std::string& name,
                                                   const Ipv4Prefix& prefix, int mtu,
                                                   const std::vector<Ipv4Prefix>& routes);
void unconfigureInterface(const Commands& commands, const std::string& name,
                          const std::vector<Ipv4Prefix>& added);
Result<Restored> restoreInterface(const Commands& commands, const std::string& name, const Ipv4Prefix& prefix,
                                  int mtu, const std::vector<Ipv4Prefix>& added);
}  // namespace linuxhost
#endif
