#include "engine/netmon/route_lookup.hpp"

#include <cerrno>

namespace wg {

unsigned bestRouteAvoiding(std::span<const RouteEntry> routes, const IpAddress& destination, unsigned avoided) {
  const RouteEntry* best = nullptr;
  for (const RouteEntry& route : routes) {
    if (route.interfaceIndex == 0 || route.interfaceIndex == avoided || !route.destination.contains(destination)) {
      continue;
    }
    const int bits = route.destination.bits;
    if (!best || bits > best->destination.bits || (bits == best->destination.bits && route.metric < best->metric)) {
      best = &route;
    }
  }
  return best ? best->interfaceIndex : 0;
}

Result<unsigned> routeInterfaceAvoiding(const IpAddress& destination, unsigned avoided) {
  Result<std::vector<RouteEntry>> routes = systemRoutes(destination.family);
  if (!routes.ok()) return routes.error();
  if (unsigned index = bestRouteAvoiding(*routes, destination, avoided)) return index;
  return Error::fromErrno("route lookup: no route to " + destination.text() + " outside the tunnel", ENETUNREACH);
}

}  // namespace wg
