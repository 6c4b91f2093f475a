#include "engine/netmon/route_lookup.hpp"

#include <gtest/gtest.h>

namespace wg {
namespace {

// The way around the tunnel: the most specific route not through it, the
// lowest metric among equals; nothing when only the tunnel leads there.
TEST(RouteLookup, RouteAroundTheTunnelIsTheBestOneOutsideIt) {
  constexpr unsigned tunnel = 9, wired = 2, wireless = 3;
  auto route = [](const char* prefix, unsigned index, std::uint32_t metric = 0) {
    return RouteEntry{*IpPrefix::parse(prefix), index, metric};
  };
  const std::vector<RouteEntry> routes = {route("0.0.0.0/0", wired, 600), route("0.0.0.0/0", wireless, 100),
                                          route("10.0.0.0/8", tunnel), route("10.8.0.0/16", tunnel),
                                          route("192.168.1.0/24", wired, 700)};
  struct Case {
    const char* destination;
    unsigned avoided;
    const std::vector<RouteEntry>& table;
    unsigned expected;
  } cases[] = {
      {"10.8.0.1", tunnel, routes, wireless},
      {"192.168.1.7", tunnel, routes, wired},
      {"10.8.0.1", 0, routes, tunnel},
      {"fd00::1", tunnel, routes, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bestRouteAvoiding(c.table, *IpAddress::parse(c.destination), c.avoided), c.expected) << c.destination;
  }
  const std::vector<RouteEntry> tunnelOnly = {route("10.0.0.0/8", tunnel)};
  EXPECT_EQ(bestRouteAvoiding(tunnelOnly, *IpAddress::parse("10.8.0.1"), tunnel), 0u);
}

}  // namespace
}  // namespace wg
