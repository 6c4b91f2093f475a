// Linux: the tunnel interface and its routes are configured with ip(8).
#include "src/platform.hpp"

namespace linuxhost {
namespace {

const char* const ipPath = "/sbin/ip";

}  // namespace

Error configureInterface(CommandRunner& runner, const std::string& name, const Ipv4Prefix& prefix,
                         int mtu, const std::vector<Ipv4Prefix>& routes) {
  // noprefixroute: the kernel adds no route of its own for the address's
  // subnet, so the interface carries exactly the requested routes.
  if (Error err = runner.run(ipPath, {"address", "add", prefix.text(), "dev", name, "noprefixroute"}))
    return err;
  if (Error err = runner.run(ipPath, {"link", "set", "dev", name, "mtu", std::to_string(mtu)})) return err;
  if (Error err = runner.run(ipPath, {"link", "set", "dev", name, "up"})) return err;
  for (const Ipv4Prefix& route : routes) {
    if (Error err = runner.run(ipPath, {"route", "add", route.text(), "dev", name})) return err;
  }
  return Error();
}

void unconfigureInterface(CommandRunner& runner, const std::string& name,
                          const std::vector<Ipv4Prefix>& routes) {
  for (const Ipv4Prefix& route : routes) runner.run(ipPath, {"route", "del", route.text(), "dev", name});
}

}  // namespace linuxhost
