// Asks the routing table which interface a datagram from `source` to
// `destination` would leave through now: the lookup that decides whether a
// peer's source address is kept (see peer_endpoint.cpp).
#pragma once

#include <cstdint>

#include "common/error.hpp"
#include "engine/ip.hpp"

namespace wg {

// The interface index, or an error carrying its errno value: EINVAL or
// EADDRNOTAVAIL when `source` cannot be sent from (no longer ours), others
// (ENETUNREACH) when nothing leads there. `mark` is the packet mark the
// device's sockets carry (Linux policy routing; 0: none).
Result<unsigned> routeInterface(const IpAddress& destination, const IpAddress& source, std::uint32_t mark);

}  // namespace wg
