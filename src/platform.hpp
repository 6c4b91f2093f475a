// What the daemon and the installer need from the host: running system
// programs, and giving the tunnel interface its address, MTU, up state and
// routes. Every argument handed to a program is a fixed word or the canonical
// text of a parsed value, never text taken from a request.
#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"
#include "src/ipv4.hpp"

// Runs a system program by absolute path with its arguments and waits for it,
// up to programTimeLimit; a program that outlives it is killed. Its standard
// input is the null device; its standard output and standard error are
// captured together; its environment is the fixed minimal one. On failure the
// error text is "<path> [<args joined by spaces>]: <cause> <output>", where
// the cause is "exit status N", "signal: <description>", "timed out after
// 30s: signal: killed" or the start failure, and the output is exactly what
// the program wrote (often ending in a newline, or empty). Safe to call from
// any thread.
Error sh(const std::string& path, const std::vector<std::string>& args);

// Runs one system program; the host operations below go through it so that
// tests can observe their command sequences and make a command fail.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Same contract as sh.
  virtual Error run(const std::string& path, const std::vector<std::string>& args) = 0;
};

// The runner that really runs the programs, through sh.
CommandRunner& systemCommandRunner();

// Gives the freshly created interface `name` the address `prefix` (host bits
// kept), the MTU and the up state, then adds one route through it per entry of
// `routes` (host bits cleared), in order and once each however often it is
// listed, with the host's programs run through `runner`. The first failing command ends the sequence and its error is
// returned unchanged; what earlier commands did stays in effect.
Error configureInterface(CommandRunner& runner, const std::string& name, const Ipv4Prefix& prefix,
                         int mtu, const std::vector<Ipv4Prefix>& routes);

// Deletes the routes that configureInterface added, in order, once each. Failures are
// ignored and the remaining deletions go ahead; the interface itself is left
// as it is, for its owner to close.
void unconfigureInterface(CommandRunner& runner, const std::string& name,
                          const std::vector<Ipv4Prefix>& routes);

// The two hosts' command sequences. The entry points above use the one for
// the host the helper was built for.
namespace darwin {
Error configureInterface(CommandRunner& runner, const std::string& name, const Ipv4Prefix& prefix,
                         int mtu, const std::vector<Ipv4Prefix>& routes);
void unconfigureInterface(CommandRunner& runner, const std::string& name,
                          const std::vector<Ipv4Prefix>& routes);
}  // namespace darwin

#ifdef __linux__
namespace linuxhost {
Error configureInterface(CommandRunner& runner, const std::string& name, const Ipv4Prefix& prefix,
                         int mtu, const std::vector<Ipv4Prefix>& routes);
void unconfigureInterface(CommandRunner& runner, const std::string& name,
                          const std::vector<Ipv4Prefix>& routes);
}  // namespace linuxhost
#endif
