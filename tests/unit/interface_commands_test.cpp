// The command sequences that configure a tunnel interface on each host,
// observed through a runner that records every argument vector.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "src/platform.hpp"
#include "tests/unit/apple_route_table.hpp"

namespace {

using Command = std::vector<std::string>;  // the program's path, then its arguments

// Records every command and answers it from `table`, as the Mac's programs
// would; Linux's ip prints nothing on success, which the table's answers to
// the Mac's commands alone do not disturb.
class RecordingRunner final : public CommandRunner {
 public:
  // Calls whose index (from 0) is in `failing` fail with "command <index> failed".
  explicit RecordingRunner(std::vector<size_t> failing = {}) : failing(std::move(failing)) {}

  Result<std::string> run(const std::string& path, const std::vector<std::string>& args, const Deadline&) override {
    size_t index = commands.size();
    Command command{path};
    command.insert(command.end(), args.begin(), args.end());
    commands.push_back(command);
    for (size_t f : failing)
      if (f == index) return Error("command " + std::to_string(index) + " failed");
    if (auto answer = answers.find(command); answer != answers.end()) return answer->second;
    if (path == "/sbin/ip") return std::string();
    return table.answer(command);
  }

  std::vector<Command> commands;
  std::vector<size_t> failing;
  std::map<Command, std::string> answers;  // output for these commands
  apple::RouteTable table;
};

using Added = std::vector<Ipv4Prefix>;

struct Host {
  std::string name;
  std::function<Result<Added>(CommandRunner&, const std::string&, const Ipv4Prefix&, int, const Added&)>
      configure;
  std::function<void(CommandRunner&, const std::string&, const Added&)> unconfigure;
  // For the interface utun4, 10.99.0.2/24, MTU 1280, routes 10.20.0.0/16 and 192.168.50.0/24:
  std::vector<Command> configureCommands;  // the three interface commands, then one per route
  std::vector<Command> unconfigureCommands;
};

Command routeCommand(const std::string& action, const std::string& route) {
  return {"/sbin/route", "-q", "-n", action, "-inet", route, "-interface", "utun4"};
}
Command routeQuery(const std::string& route) { return {"/sbin/route", "-n", "get", "-inet", route}; }

std::vector<Host> hosts() {
  std::vector<Host> all = {
      {"darwin",
       darwin::configureInterface,
       darwin::unconfigureInterface,
       {{"/sbin/ifconfig", "utun4", "inet", "10.99.0.2/24", "10.99.0.2", "alias"},
        {"/sbin/ifconfig", "utun4", "mtu", "1280"},
        {"/sbin/ifconfig", "utun4", "up"},
        routeCommand("add", "10.20.0.0/16"),
        routeCommand("add", "192.168.50.0/24")},
       {routeQuery("10.20.0.0/16"), routeCommand("delete", "10.20.0.0/16"), routeQuery("192.168.50.0/24"),
        routeCommand("delete", "192.168.50.0/24")}},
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
const Added routes = {{0x0A140000, 16}, {0xC0A83200, 24}};

TEST(InterfaceCommands, WorkedExampleRunsEveryCommandInOrder) {
  for (const Host& host : hosts()) {
    RecordingRunner runner;
    Result<Added> added = host.configure(runner, "utun4", address, 1280, routes);
    ASSERT_TRUE(added.ok()) << host.name << ": " << added.error().text();
    EXPECT_EQ(*added, routes) << host.name;
    EXPECT_EQ(runner.commands, host.configureCommands) << host.name;

    runner.commands.clear();
    host.unconfigure(runner, "utun4", *added);
    EXPECT_EQ(runner.commands, host.unconfigureCommands) << host.name;
  }
}

// Whichever command fails ends the sequence, and its error comes back as it was.
TEST(InterfaceCommands, FirstFailureEndsTheSequenceAndIsReturnedUnchanged) {
  for (const Host& host : hosts()) {
    for (size_t failing = 0; failing < host.configureCommands.size(); ++failing) {
      RecordingRunner runner({failing});
      Result<Added> added = host.configure(runner, "utun4", address, 1280, routes);
      EXPECT_EQ(added.error().text(), "command " + std::to_string(failing) + " failed") << host.name;
      std::vector<Command> ran(host.configureCommands.begin(),
                               host.configureCommands.begin() + long(failing) + 1);
      EXPECT_EQ(runner.commands, ran) << host.name << " failing at " << failing;
    }
  }
}

TEST(InterfaceCommands, DeletionsGoOnAfterFailures) {
  for (const Host& host : hosts()) {
    RecordingRunner runner;
    ASSERT_TRUE(host.configure(runner, "utun4", address, 1280, routes).ok()) << host.name;
    runner.commands.clear();
    // Every command of the deletion fails, the first route's query included.
    runner.failing = {0, 1, 2, 3};
    host.unconfigure(runner, "utun4", routes);
    std::vector<Command> expected = host.unconfigureCommands;
    if (host.name == "darwin") expected = {routeQuery("10.20.0.0/16"), routeQuery("192.168.50.0/24")};
    EXPECT_EQ(runner.commands, expected) << host.name;
  }
}

TEST(InterfaceCommands, EmptyRouteListConfiguresOnlyTheInterface) {
  for (const Host& host : hosts()) {
    RecordingRunner runner;
    Result<Added> added = host.configure(runner, "utun4", address, 1280, {});
    EXPECT_EQ(added.ok() ? *added : routes, Added{}) << host.name;
    EXPECT_EQ(runner.commands, std::vector<Command>(host.configureCommands.begin(),
                                                    host.configureCommands.begin() + 3))
        << host.name;

    runner.commands.clear();
    host.unconfigure(runner, "utun4", {});
    EXPECT_TRUE(runner.commands.empty()) << host.name;
  }
}

// The system refuses a route it already has; the same route twice in one
// request must neither fail nor leave the tunnel half made.
TEST(InterfaceCommands, ARouteListedTwiceIsAddedOnceAndDeletedOnce) {
  Host built = hosts().back();  // the host this was built for, which the entry points use
  Added twice = {routes[0], routes[1], routes[0], routes[1]};
  RecordingRunner runner;
  Result<Added> added = configureInterface(runner, "utun4", address, 1280, twice);
  EXPECT_EQ(added.ok() ? *added : Added{}, routes);
  EXPECT_EQ(runner.commands, built.configureCommands);

  runner.commands.clear();
  unconfigureInterface(runner, "utun4", twice);
  EXPECT_EQ(runner.commands, built.unconfigureCommands);
}

// macOS's route(8) exits 0 whether or not the kernel took the change, the
// kernel deletes by destination and mask whatever the interface, and `get`
// answers a destination it has no entry for with the default route: the
// routes of others must survive both bringing the tunnel up and taking it
// down, and only routes of ours are deleted.
TEST(AppleRoutes, RoutesOfOtherInterfacesAreNeitherClaimedNorDeleted) {
  using apple::Route;
  const std::string refusedLan =
      "/sbin/route [-q -n add -inet 192.168.1.0/24 -interface utun4]: refused "
      "route: writing to routing socket: File exists\n"
      "add net 192.168.1.0: gateway utun4: File exists\n";
  const Route lan{"192.168.1.0/24", "en0"};
  const Route hostRoute{"10.99.0.2", "utun4"};  // ifconfig's, for the tunnel's address; goes with the interface
  struct Case {
    const char* name;
    std::vector<Route> before;                            // the table before the tunnel comes up
    std::vector<std::string> requested;                   // the tunnel's routes
    std::vector<std::pair<std::string, std::string>> repointed;  // by another program while up
    std::vector<std::string> removed;                     // by another program while up
    std::string error;                                    // of bringing it up; empty on success
    std::vector<std::string> added;                       // what configureInterface hands back
    std::vector<std::string> deleted;                     // the routes bring-down deletes
    std::vector<Route> left;  // the table once the tunnel is down (after its deletions) or failed (closed)
  } cases[] = {
      {"a free prefix is added and deleted", {lan}, {"10.20.0.0/16"}, {}, {}, "", {"10.20.0.0/16"},
       {"10.20.0.0/16"}, {lan, hostRoute}},
      {"a prefix en0 holds fails the request and stays en0's", {lan}, {"192.168.1.0/24"}, {}, {}, refusedLan, {}, {},
       {lan}},
      {"the tunnel's own address as a /32 is a net route beside its host route, added and deleted", {lan},
       {"10.99.0.2/32"}, {}, {}, "", {"10.99.0.2/32"}, {"10.99.0.2/32"}, {lan, hostRoute}},
      {"a refused second route: the first goes with the interface, en0's stays", {lan},
       {"10.20.0.0/16", "192.168.1.0/24"}, {}, {}, refusedLan, {}, {}, {lan}},
      {"a prefix re-pointed by another program while up is left alone", {lan},
       {"10.20.0.0/16", "10.30.0.0/16"}, {{"10.30.0.0/16", "en1"}}, {}, "", {"10.20.0.0/16", "10.30.0.0/16"},
       {"10.20.0.0/16"}, {lan, hostRoute, {"10.30.0.0/16", "en1"}}},
      {"a /32 of ours re-pointed elsewhere is left alone", {}, {"10.99.0.2/32"}, {{"10.99.0.2/32", "en0"}}, {}, "",
       {"10.99.0.2/32"}, {}, {hostRoute, {"10.99.0.2/32", "en0"}}},
      {"a prefix of ours deleted by another program: get answers with the default route, nothing is deleted",
       {lan}, {"10.20.0.0/16", "10.30.0.0/16"}, {}, {"10.30.0.0/16"}, "", {"10.20.0.0/16", "10.30.0.0/16"},
       {"10.20.0.0/16"}, {lan, hostRoute}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingRunner runner;
    runner.table = apple::RouteTable(c.before);
    Added requested;
    for (const std::string& text : c.requested) requested.push_back(*parseIpv4Prefix(text));

    Result<Added> added = darwin::configureInterface(runner, "utun4", address, 1280, requested);
    EXPECT_EQ(added.error().text(), c.error);
    std::vector<std::string> deleted;
    if (added.ok()) {
      std::vector<std::string> addedTexts;
      for (const Ipv4Prefix& route : *added) addedTexts.push_back(route.text());
      EXPECT_EQ(addedTexts, c.added);
      for (const auto& [destination, interface] : c.repointed) runner.table.repoint(destination, interface);
      for (const std::string& destination : c.removed) runner.table.remove(destination);
      runner.commands.clear();
      darwin::unconfigureInterface(runner, "utun4", *added);
      for (const Command& command : runner.commands)
        if (command.size() == 8 && command == routeCommand("delete", command[5])) deleted.push_back(command[5]);
    } else {
      runner.table.closeInterface("utun4");  // what the failed request's device close does
    }
    EXPECT_EQ(deleted, c.deleted);
    EXPECT_EQ(runner.table.routes(), c.left);
  }
}

#ifdef __linux__
// After the link came back: what is still in place is left, what is gone is
// put back in order, and a route the system refuses stops the sequence.
TEST(RestoreInterface, LinuxPutsBackWhatIsGoneAndLeavesWhatOthersHold) {
  const Command addresses = {"/sbin/ip", "-o", "-4", "address", "show", "dev", "utun4"};
  const Command link = {"/sbin/ip", "-o", "link", "show", "dev", "utun4"};
  auto show = [](const char* route) {
    return Command{"/sbin/ip", "-4", "route", "show", "exact", route, "dev", "utun4"};
  };
  auto add = [](const char* route) { return Command{"/sbin/ip", "route", "add", route, "dev", "utun4"}; };
  const std::string keptAddress =
      "7: utun4    inet 10.99.0.2/24 scope global noprefixroute utun4\\       valid_lft forever preferred_lft forever\n";
  const std::string keptLink =
      "7: utun4: <POINTOPOINT,MULTICAST,NOARP,UP,LOWER_UP> mtu 1280 qdisc fq_codel state UNKNOWN mode DEFAULT "
      "group default qlen 500\\    link/none \n";
  const Command addAddress = {"/sbin/ip", "address", "add", "10.99.0.2/24", "dev", "utun4", "noprefixroute"};
  const Command setMtu = {"/sbin/ip", "link", "set", "dev", "utun4", "mtu", "1280"};
  struct Case {
    const char* name;
    std::map<Command, std::string> answers;
    std::vector<size_t> failing;
    std::vector<Command> commands;
    std::string error;  // empty on success
    Restored restored;
  } cases[] = {
      {"the kernel took both routes; address and MTU stayed",
       {{addresses, keptAddress}, {link, keptLink}},
       {},
       {addresses, link, show("10.20.0.0/16"), add("10.20.0.0/16"), show("192.168.50.0/24"), add("192.168.50.0/24")},
       "",
       {false, false, routes}},
      {"address and MTU changed, the first route still there",
       {{addresses, "7: utun4    inet 10.99.0.22/24 scope global utun4\n"},
        {link, "7: utun4: <UP,LOWER_UP> mtu 1420 qdisc fq_codel\n"},
        {show("10.20.0.0/16"), "10.20.0.0/16 scope link \n"}},
       {},
       {addresses, addAddress, link, setMtu, show("10.20.0.0/16"), show("192.168.50.0/24"), add("192.168.50.0/24")},
       "",
       {true, true, {routes[1]}}},
      {"another program's route took the first one's place: refused, the rest not tried",
       {{addresses, keptAddress}, {link, keptLink}},
       {3},
       {addresses, link, show("10.20.0.0/16"), add("10.20.0.0/16")},
       "command 3 failed",
       {}},
      {"the system refuses the second route",
       {{addresses, keptAddress}, {link, keptLink}},
       {5},
       {addresses, link, show("10.20.0.0/16"), add("10.20.0.0/16"), show("192.168.50.0/24"), add("192.168.50.0/24")},
       "command 5 failed",
       {}},
      {"the interface cannot be read", {}, {0}, {addresses}, "command 0 failed", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingRunner runner(c.failing);
    runner.answers = c.answers;
    Result<Restored> restored = linuxhost::restoreInterface(runner, "utun4", address, 1280, routes);
    EXPECT_EQ(runner.commands, c.commands);
    EXPECT_EQ(restored.error().text(), c.error);
    if (!restored.ok()) continue;
    EXPECT_EQ(restored->address, c.restored.address);
    EXPECT_EQ(restored->mtu, c.restored.mtu);
    EXPECT_EQ(restored->routes, c.restored.routes);
  }
}
#endif

// XNU keeps the address and MTU of a utun that goes down and up, deletes the
// routes through it, and gives back only the address's own host route.
TEST(RestoreInterface, DarwinPutsBackTheRoutesXnuDeletedAndLeavesOthersAlone) {
  using apple::Route;
  // 10.99.0.2/32 as a net route of ours: apart from the address's mask-less
  // host route, which XNU gives back by itself, so it comes back with ours.
  const Ipv4Prefix own{0x0A630002, 32};
  const Added added = {routes[0], own, routes[1]};
  struct Case {
    const char* name;
    std::vector<Route> whileDown;  // routes other programs add while the link is down
    std::string error;
    std::vector<std::string> restored;
    std::vector<Route> table;  // afterwards
  } cases[] = {
      {"every route comes back beside the host route XNU gave back", {}, "",
       {"10.20.0.0/16", "10.99.0.2/32", "192.168.50.0/24"},
       {{"10.99.0.2", "utun4"}, {"10.20.0.0/16", "utun4"}, {"10.99.0.2/32", "utun4"}, {"192.168.50.0/24", "utun4"}}},
      {"a route en1 took meanwhile stays en1's and fails the restoration", {{"192.168.50.0/24", "en1"}},
       "/sbin/route [-q -n add -inet 192.168.50.0/24 -interface utun4]: refused "
       "route: writing to routing socket: File exists\n"
       "add net 192.168.50.0: gateway utun4: File exists\n",
       {},
       {{"10.99.0.2", "utun4"}, {"192.168.50.0/24", "en1"}, {"10.20.0.0/16", "utun4"}, {"10.99.0.2/32", "utun4"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingRunner runner;
    ASSERT_TRUE(darwin::configureInterface(runner, "utun4", address, 1280, added).ok());
    runner.table.downAndUp("utun4");
    for (const Route& route : c.whileDown) runner.table.add(route);
    runner.commands.clear();

    Result<Restored> restored = darwin::restoreInterface(runner, "utun4", address, 1280, added);
    EXPECT_EQ(restored.error().text(), c.error);
    if (restored.ok()) {
      EXPECT_FALSE(restored->address);
      EXPECT_FALSE(restored->mtu);
      std::vector<std::string> texts;
      for (const Ipv4Prefix& route : restored->routes) texts.push_back(route.text());
      EXPECT_EQ(texts, c.restored);
    }
    EXPECT_EQ(runner.commands.front(), (Command{"/sbin/ifconfig", "utun4"}));
    EXPECT_EQ(runner.table.routes(), c.table);
  }
}

}  // namespace
