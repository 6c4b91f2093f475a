// Linux: the tunnel interface and its routes are configured with ip(8).
#include "src/platform.hpp"
#include "src/text.hpp"

namespace linuxhost {
namespace {

const char* const ipPath = "/sbin/ip";

Error addAddress(const Commands& commands, const std::string& name, const Ipv4Prefix& prefix) {
  // noprefixroute: the kernel adds no route of its own for the address's
  // subnet, so the interface carries exactly the requested routes.
  return commands.run(ipPath, {"address", "add", prefix.text(), "dev", name, "noprefixroute"}).error();
}

Error setMtu(const Commands& commands, const std::string& name, int mtu) {
  return commands.run(ipPath, {"link", "set", "dev", name, "mtu", std::to_string(mtu)}).error();
}

Error addRoute(const Commands& commands, const std::string& name, const Ipv4Prefix& route) {
  // ip refuses a route the table already has with a failing status.
  return commands.run(ipPath, {"route", "add", route.text(), "dev", name}).error();
}

}  // namespace

Result<std::vector<Ipv4Prefix>> configureInterface(const Commands& commands, const std::string& name,
                                                   const Ipv4Prefix& prefix, int mtu,
                                                   const std::vector<Ipv4Prefix>& routes) {
  if (Error err = addAddress(commands, name, prefix)) return err;
  if (Error err = setMtu(commands, name, mtu)) return err;
  if (Error err = commands.run(ipPath, {"link", "set", "dev", name, "up"}).error()) return err;
  std::vector<Ipv4Prefix> added;
  for (const Ipv4Prefix& route : routes) {
    if (Error err = addRoute(commands, name, route)) return err;
    added.push_back(route);
  }
  return added;
}

void unconfigureInterface(const Commands& commands, const std::string& name,
                          const std::vector<Ipv4Prefix>& added) {
  // "dev" makes the kernel delete the route only while it goes through this
  // interface, so a prefix re-pointed elsewhere stays. A failed deletion
  // does not stop the others (see platform.hpp).
  for (const Ipv4Prefix& route : added) (void)commands.run(ipPath, {"route", "del", route.text(), "dev", name});
}

Result<Restored> restoreInterface(const Commands& commands, const std::string& name, const Ipv4Prefix& prefix,
                                  int mtu, const std::vector<Ipv4Prefix>& added) {
  // Linux keeps an IPv4 address and the MTU across down and up, and deletes
  // every route through the interface when it goes down.
  Restored restored;
  Result<std::string> addresses = commands.run(ipPath, {"-o", "-4", "address", "show", "dev", name});
  if (!addresses.ok()) return addresses.error();
  if (!hasAdjacentWords(*addresses, "inet", prefix.text())) {
    if (Error err = addAddress(commands, name, prefix)) return err;
    restored.address = true;
  }
  Result<std::string> link = commands.run(ipPath, {"-o", "link", "show", "dev", name});
  if (!link.ok()) return link.error();
  if (!hasAdjacentWords(*link, "mtu", std::to_string(mtu))) {
    if (Error err = setMtu(commands, name, mtu)) return err;
    restored.mtu = true;
  }
  for (const Ipv4Prefix& route : added) {
    // Lists the route while it goes through the interface, and nothing else.
    Result<std::string> ours = commands.run(ipPath, {"-4", "route", "show", "exact", route.text(), "dev", name});
    if (!ours.ok()) return ours.error();
    if (!trimSpace(*ours).empty()) continue;
    // Refused when another program's route for the prefix took its place.
    if (Error err = addRoute(commands, name, route)) return err;
    restored.routes.push_back(route);
  }
  return restored;
}

}  // namespace linuxhost
