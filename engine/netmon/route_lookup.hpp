// Asks the routing table where a datagram to a peer would leave: the lookup
// that decides whether a peer's source address is kept, and the one that
// finds the way to a peer's endpoint when the preferred route goes into the
// tunnel itself (see peer_endpoint.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "engine/base/ip.hpp"

namespace wg {

// The interface a datagram from `source` (nothing: the one the system would
// pick) to `destination` would leave through now, or an error carrying its
// errno value: EINVAL or EADDRNOTAVAIL when `source` cannot be sent from (no
// longer ours), others (ENETUNREACH) when nothing leads there. `mark` is the
// packet mark the device's sockets carry (Linux policy routing; 0: none).
Result<unsigned> routeInterface(const IpAddress& destination, const std::optional<IpAddress>& source,
                                std::uint32_t mark);

// One unicast route of the system's main routing table.
struct RouteEntry {
  IpPrefix destination;
  unsigned interfaceIndex = 0;
  std::uint32_t metric = 0;  // lower wins among routes of one prefix
};

// The interface of the most specific route in `routes` that covers
// `destination` and does not go through interface `avoided` (among routes
// of one prefix, the lowest metric); 0 when there is none.
unsigned bestRouteAvoiding(std::span<const RouteEntry> routes, const IpAddress& destination, unsigned avoided);

// The interface the routing table would send a datagram to `destination`
// through if no route went through interface `avoided`; ENETUNREACH when no
// other route covers it.
Result<unsigned> routeInterfaceAvoiding(const IpAddress& destination, unsigned avoided);

// The platform's part: the main table's unicast routes of `family` that can
// carry traffic now (not rejecting, not through a dead link).
Result<std::vector<RouteEntry>> systemRoutes(IpFamily family);

}  // namespace wg
