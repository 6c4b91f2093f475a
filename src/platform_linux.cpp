// Linux: the tunnel interface and its routes are configured with ip(8).
#include "src/platform.hpp"

namespace linuxhost {
namespace {

const char* const ipPath = "/sbin/ip";

}  // namespace

Result<std::vector<Ipv4Prefix>> configureInterface(CommandRunner& runner, const std::string& name,
                                                   const Ipv4Prefix& prefix, int mtu,
                                                   const std::vector<Ipv4Prefix>& routes) {
  // noprefixroute: the kernel adds no route of its own for the address's
  // subnet, so the interface carries exactly the requested routes.
  if (Error err = runner.run(ipPath, {"address", "add", prefix.text(), "dev", name, "noprefixroute"}).error())
    return err;
  if (Error err = runner.run(ipPath, {"link", "set", "dev", name, "mtu", std::to_string(mtu)}).error())
    return err;
  if (Error err = runner.run(ipPath, {"link", "set", "dev", name, "up"}).error()) return err;
  std::vector<Ipv4Prefix> added;
  for (const Ipv4Prefix& route : routes) {
    // ip refuses a route the table already has with a failing status.
    if (Error err = runner.run(ipPath, {"route", "add", route.text(), "dev", name}).error()) return err;
    added.push_back(route);
  }
  return added;
}

void unconfigureInterface(CommandRunner& runner, const std::string& name,
                          const std::vector<Ipv4Prefix>& added) {
  // "dev" makes the kernel delete the route only while it goes through this
  // interface, so a prefix re-pointed elsewhere stays.
  for (const Ipv4Prefix& route : added) runner.run(ipPath, {"route", "del", route.text(), "dev", name});
}

}  // namespace linuxhost
