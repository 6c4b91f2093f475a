// The command sequences that configure a tunnel interface on each host,
// observed through a runner that records every argument vector.
#include <gtest/gtest.h>

#include <functional>

#include "src/platform.hpp"

namespace {

using Command = std::vector<std::string>;  // the program's path, then its arguments

class RecordingRunner final : public CommandRunner {
 public:
  // Calls whose index (from 0) is in `failing` fail with "command <index> failed".
  explicit RecordingRunner(std::vector<size_t> failing = {}) : failing_(std::move(failing)) {}

  Error run(const std::string& path, const std::vector<std::string>& args) override {
    size_t index = commands.size();
    Command command{path};
    command.insert(command.end(), args.begin(), args.end());
    commands.push_back(command);
    for (size_t f : failing_)
      if (f == index) return Error("command " + std::to_string(index) + " failed");
    return Error();
  }

  std::vector<Command> commands;

 private:
  std::vector<size_t> failing_;
};

struct Host {
  std::string name;
  std::function<Error(CommandRunner&, const std::string&, const Ipv4Prefix&, int,
                      const std::vector<Ipv4Prefix>&)>
      configure;
  std::function<void(CommandRunner&, const std::string&, const std::vector<Ipv4Prefix>&)> unconfigure;
  // For the interface utun4, 10.99.0.2/24, MTU 1280, routes 10.20.0.0/16 and 192.168.50.0/24:
  std::vector<Command> configureCommands;  // the three interface commands, then one per route
  std::vector<Command> unconfigureCommands;
};

std::vector<Host> hosts() {
  std::vector<Host> all = {
      {"darwin",
       darwin::configureInterface,
       darwin::unconfigureInterface,
       {{"/sbin/ifconfig", "utun4", "inet", "10.99.0.2/24", "10.99.0.2", "alias"},
        {"/sbin/ifconfig", "utun4", "mtu", "1280"},
        {"/sbin/ifconfig", "utun4", "up"},
        {"/sbin/route", "-q", "-n", "add", "-inet", "10.20.0.0/16", "-interface", "utun4"},
        {"/sbin/route", "-q", "-n", "add", "-inet", "192.168.50.0/24", "-interface", "utun4"}},
       {{"/sbin/route", "-q", "-n", "delete", "-inet", "10.20.0.0/16", "-interface", "utun4"},
        {"/sbin/route", "-q", "-n", "delete", "-inet", "192.168.50.0/24", "-interface", "utun4"}}},
  };
#ifdef __linux__
  all.push_back(
      {"linux",
       linuxhost::configureInterface,
       linuxhost::unconfigureInterface,
       {{"/sbin/ip", "address", "add", "10.99.0.2/24", "dev", "utun4", "noprefixroute"},
        {"/sbin/ip", "link", "set", "dev", "utun4", "mtu", "1280"},
        {"/sbin/ip", "link", "set", "dev", "utun4", "up"},
        {"/sbin/ip", "route", "add", "10.20.0.0/16", "dev", "utun4"},
        {"/sbin/ip", "route", "add", "192.168.50.0/24", "dev", "utun4"}},
       {{"/sbin/ip", "route", "del", "10.20.0.0/16", "dev", "utun4"},
        {"/sbin/ip", "route", "del", "192.168.50.0/24", "dev", "utun4"}}});
#endif
  return all;
}

const Ipv4Prefix address{0x0A630002, 24};  // 10.99.0.2/24, host bits kept
const std::vector<Ipv4Prefix> routes = {{0x0A140000, 16}, {0xC0A83200, 24}};

TEST(InterfaceCommands, WorkedExampleRunsEveryCommandInOrder) {
  for (const Host& host : hosts()) {
    RecordingRunner runner;
    EXPECT_FALSE(host.configure(runner, "utun4", address, 1280, routes)) << host.name;
    EXPECT_EQ(runner.commands, host.configureCommands) << host.name;

    RecordingRunner deleting;
    host.unconfigure(deleting, "utun4", routes);
    EXPECT_EQ(deleting.commands, host.unconfigureCommands) << host.name;
  }
}

// Whichever command fails ends the sequence, and its error comes back as it was.
TEST(InterfaceCommands, FirstFailureEndsTheSequenceAndIsReturnedUnchanged) {
  for (const Host& host : hosts()) {
    for (size_t failing = 0; failing < host.configureCommands.size(); ++failing) {
      RecordingRunner runner({failing});
      Error err = host.configure(runner, "utun4", address, 1280, routes);
      EXPECT_EQ(err.text(), "command " + std::to_string(failing) + " failed") << host.name;
      std::vector<Command> ran(host.configureCommands.begin(),
                               host.configureCommands.begin() + long(failing) + 1);
      EXPECT_EQ(runner.commands, ran) << host.name << " failing at " << failing;
    }
  }
}

TEST(InterfaceCommands, DeletionsGoOnAfterFailures) {
  for (const Host& host : hosts()) {
    RecordingRunner runner({0, 1});
    host.unconfigure(runner, "utun4", routes);
    EXPECT_EQ(runner.commands, host.unconfigureCommands) << host.name;
  }
}

TEST(InterfaceCommands, EmptyRouteListConfiguresOnlyTheInterface) {
  for (const Host& host : hosts()) {
    RecordingRunner runner;
    EXPECT_FALSE(host.configure(runner, "utun4", address, 1280, {})) << host.name;
    EXPECT_EQ(runner.commands, std::vector<Command>(host.configureCommands.begin(),
                                                    host.configureCommands.begin() + 3))
        << host.name;

    RecordingRunner deleting;
    host.unconfigure(deleting, "utun4", {});
    EXPECT_TRUE(deleting.commands.empty()) << host.name;
  }
}

// The system refuses a route it already has; the same route twice in one
// request must neither fail nor leave the tunnel half made.
TEST(InterfaceCommands, ARouteListedTwiceIsAddedOnceAndDeletedOnce) {
  Host built = hosts().back();  // the host this was built for, which the entry points use
  std::vector<Ipv4Prefix> twice = {routes[0], routes[1], routes[0], routes[1]};
  RecordingRunner runner;
  EXPECT_FALSE(configureInterface(runner, "utun4", address, 1280, twice));
  EXPECT_EQ(runner.commands, built.configureCommands);

  RecordingRunner deleting;
  unconfigureInterface(deleting, "utun4", twice);
  EXPECT_EQ(deleting.commands, built.unconfigureCommands);
}

}  // namespace
