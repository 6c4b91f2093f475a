#include "src/platform.hpp"

// The one place that picks the host's command sequences.
#if defined(__APPLE__)
namespace host = darwin;
#elif defined(__linux__)
namespace host = linuxhost;
#else
#error "no interface configuration for this system"
#endif

Error configureInterface(CommandRunner& runner, const std::string& name, const Ipv4Prefix& prefix,
                         int mtu, const std::vector<Ipv4Prefix>& routes) {
  return host::configureInterface(runner, name, prefix, mtu, routes);
}

void unconfigureInterface(CommandRunner& runner, const std::string& name,
                          const std::vector<Ipv4Prefix>& routes) {
  host::unconfigureInterface(runner, name, routes);
}
