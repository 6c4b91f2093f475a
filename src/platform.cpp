#include "src/platform.hpp"

#include <algorithm>

// The one place that picks the host's command sequences.
#if defined(__APPLE__)
namespace host = darwin;
#elif defined(__linux__)
namespace host = linuxhost;
#else
#error "no interface configuration for this system"
#endif

namespace {

// The routes in order, each only at its first appearance: the system refuses
// to add a route it already has, and would refuse the second deletion too.
std::vector<Ipv4Prefix> distinct(const std::vector<Ipv4Prefix>& routes) {
  std::vector<Ipv4Prefix> once;
  for (const Ipv4Prefix& route : routes) {
    if (std::find(once.begin(), once.end(), route) == once.end()) once.push_back(route);
  }
  return once;
}

}  // namespace

Result<std::vector<Ipv4Prefix>> configureInterface(const Commands& commands, const std::string& name,
                                                   const Ipv4Prefix& prefix, int mtu,
                                                   const std::vector<Ipv4Prefix>& routes) {
  return host::configureInterface(commands, name, prefix, mtu, distinct(routes));
}

void unconfigureInterface(const Commands& commands, const std::string& name,
                          const std::vector<Ipv4Prefix>& added) {
  host::unconfigureInterface(commands, name, distinct(added));
}

Result<Restored> restoreInterface(const Commands& commands, const std::string& name, const Ipv4Prefix& prefix,
                                  int mtu, const std::vector<Ipv4Prefix>& added) {
  return host::restoreInterface(commands, name, prefix, mtu, distinct(added));
}
