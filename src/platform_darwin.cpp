// macOS: the tunnel interface is configured with ifconfig(8) and its routes
// with route(8). Plain POSIX, so it builds and is tested everywhere.
//
// route(8) exits 0 after every add, change and delete, refused or not; a
// refusal shows only in its output, as the line
// "route: writing to routing socket: <reason>". And the kernel deletes a route
// by destination and mask alone, whatever interface it goes through. So a
// refused route counts as ours only when `route -n get` shows it on our
// interface already, and a route of ours is deleted only while `route -n get`
// still shows it there.
#include <algorithm>
#include <string_view>

#include "src/platform.hpp"
#include "src/text.hpp"

namespace darwin {
namespace {

const char* const ifconfigPath = "/sbin/ifconfig";
const char* const routePath = "/sbin/route";
const std::string_view refusalLine = "route: writing to routing socket: ";

std::vector<std::string> routeArguments(const char* action, const Ipv4Prefix& route,
                                        const std::string& name) {
  return {"-q", "-n", action, "-inet", route.text(), "-interface", name};
}

// The output's lines without their leading blanks.
std::vector<std::string_view> linesOf(const std::string& output) {
  std::vector<std::string_view> lines;
  for (size_t begin = 0; begin < output.size();) {
    size_t end = std::min(output.find('\n', begin), output.size());
    std::string_view line(output.data() + begin, end - begin);
    line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
    lines.push_back(line);
    begin = end + 1;
  }
  return lines;
}

bool refused(const std::string& output) {
  for (std::string_view line : linesOf(output))
    if (line.substr(0, refusalLine.size()) == refusalLine) return true;
  return false;
}

// Whether the routing table's entry for exactly `route` goes through the
// interface `name`: route(8) answers "get" with an "interface:" line. With
// no such entry the kernel answers with the route it would use instead (the
// default route, say), so only our interface's name in the answer counts.
bool goesThrough(const Commands& commands, const Ipv4Prefix& route, const std::string& name) {
  Result<std::string> answer = commands.run(routePath, {"-n", "get", "-inet", route.text()});
  if (!answer.ok() || refused(*answer)) return false;
  const std::string interfaceLine = "interface: " + name;
  for (std::string_view line : linesOf(*answer))
    if (line == interfaceLine) return true;
  return false;
}

Error addAddress(const Commands& commands, const std::string& name, const Ipv4Prefix& prefix) {
  // A utun interface is point to point; its destination is its own address.
  return commands.run(ifconfigPath, {name, "inet", prefix.text(), prefix.addressText(), "alias"}).error();
}

Error setMtu(const Commands& commands, const std::string& name, int mtu) {
  return commands.run(ifconfigPath, {name, "mtu", std::to_string(mtu)}).error();
}

// Adds `route` through the interface. Refused because the route is there
// already: ours when it goes through this interface (the address's own host
// route does), someone else's otherwise.
Error addRoute(const Commands& commands, const std::string& name, const Ipv4Prefix& route) {
  std::vector<std::string> args = routeArguments("add", route, name);
  Result<std::string> output = commands.run(routePath, args);
  if (!output.ok()) return output.error();
  // Refused because a route of the same destination and mask is there
  // already: ours when it goes through this interface, someone else's
  // otherwise. (The tunnel's own address as a /32 is not refused: the host
  // route ifconfig makes for it carries no mask, and the kernel keeps the
  // two apart.)
  if (refused(*output) && !goesThrough(commands, route, name))
    return commandError(routePath, args, "refused", *output);
  return Error();
}

}  // namespace

Result<std::vector<Ipv4Prefix>> configureInterface(const Commands& commands, const std::string& name,
                                                   const Ipv4Prefix& prefix, int mtu,
                                                   const std::vector<Ipv4Prefix>& routes) {
  if (Error err = addAddress(commands, name, prefix)) return err;
  if (Error err = setMtu(commands, name, mtu)) return err;
  if (Error err = commands.run(ifconfigPath, {name, "up"}).error()) return err;
  std::vector<Ipv4Prefix> added;
  for (const Ipv4Prefix& route : routes) {
    if (Error err = addRoute(commands, name, route)) return err;
    added.push_back(route);
  }
  return added;
}

void unconfigureInterface(const Commands& commands, const std::string& name,
                          const std::vector<Ipv4Prefix>& added) {
  for (const Ipv4Prefix& route : added) {
    // A failed deletion does not stop the others (see platform.hpp).
    if (goesThrough(commands, route, name)) (void)commands.run(routePath, routeArguments("delete", route, name));
  }
}

Result<Restored> restoreInterface(const Commands& commands, const std::string& name, const Ipv4Prefix& prefix,
                                  int mtu, const std::vector<Ipv4Prefix>& added) {
  // XNU keeps the address and the MTU across down and up; going down deletes
  // every IPv4 route through the interface's address, and coming up puts back
  // only the address's own host route (rip_ctlinput, in_ifadown).
  Restored restored;
  // ifconfig(8) shows "utun4: flags=...<UP,...> mtu 1280" and, for the
  // address, "inet 10.99.0.2 --> 10.99.0.2 netmask 0xffffff00".
  Result<std::string> shown = commands.run(ifconfigPath, {name});
  if (!shown.ok()) return shown.error();
  if (!hasAdjacentWords(*shown, "inet", prefix.addressText())) {
    if (Error err = addAddress(commands, name, prefix)) return err;
    restored.address = true;
  }
  if (!hasAdjacentWords(*shown, "mtu", std::to_string(mtu))) {
    if (Error err = setMtu(commands, name, mtu)) return err;
    restored.mtu = true;
  }
  for (const Ipv4Prefix& route : added) {
    if (goesThrough(commands, route, name)) continue;
    if (Error err = addRoute(commands, name, route)) return err;
    restored.routes.push_back(route);
  }
  return restored;
}

}  // namespace darwin
