// Recognises the engine's own datagrams coming back through its TUN
// interface. When a route into the tunnel covers a peer's endpoint and
// nothing sends our datagrams around it (peer_endpoint.cpp), each datagram
// to the peer is read back from the TUN, sealed for the same peer and sent
// again, larger each time: a storm that carries nothing. The send path drops
// such a packet instead: a UDP packet from our listen port to the endpoint
// of the very peer it would be sealed for.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "engine/base/ip.hpp"

namespace wg {

// Where a UDP packet read from the TUN goes (address and port), when it is
// sent from `sourcePort`: IPv4 (the first or only fragment) or IPv6 with UDP
// as its first header. Nothing for any other packet or a truncated one.
std::optional<Endpoint> udpDestinationFrom(std::span<const std::uint8_t> packet, std::uint16_t sourcePort);

// Whether a datagram to `destination` (from udpDestinationFrom) is one to
// `endpoint`: the same address and port, whatever the scope.
bool sameAddressAndPort(const Endpoint& destination, const Endpoint& endpoint);

}  // namespace wg
