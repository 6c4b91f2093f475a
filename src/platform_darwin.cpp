// macOS: the tunnel interface is configured with ifconfig(8) and its routes
// with route(8). Plain POSIX, so it builds and is tested everywhere.
#include "src/platform.hpp"

namespace darwin {
namespace {

const char* const ifconfigPath = "/sbin/ifconfig";
const char* const routePath = "/sbin/route";

std::vector<std::string> routeArguments(const char* action, const Ipv4Prefix& route,
                                        const std::string& name) {
  return {"-q", "-n", action, "-inet", route.text(), "-interface", name};
}

}  // namespace

Error configureInterface(CommandRunner& runner, const std::string& name, const Ipv4Prefix& prefix,
                         int mtu, const std::vector<Ipv4Prefix>& routes) {
  // A utun interface is point to point; its destination is its own address.
  if (Error err = runner.run(ifconfigPath, {name, "inet", prefix.text(), prefix.addressText(), "alias"}))
    return err;
  if (Error err = runner.run(ifconfigPath, {name, "mtu", std::to_string(mtu)})) return err;
  if (Error err = runner.run(ifconfigPath, {name, "up"})) return err;
  for (const Ipv4Prefix& route : routes) {
    if (Error err = runner.run(routePath, routeArguments("add", route, name))) return err;
  }
  return Error();
}

void unconfigureInterface(CommandRunner& runner, const std::string& name,
                          const std::vector<Ipv4Prefix>& routes) {
  for (const Ipv4Prefix& route : routes) runner.run(routePath, routeArguments("delete", route, name));
}

}  // namespace darwin
