// Recognises tunnel datagrams coming back through the engine's TUN
// interface.
//
// Our own: when a route into the tunnel covers a peer's endpoint and nothing
// sends our datagrams around it (peer_endpoint.cpp), each datagram to the
// peer is read back from the TUN, sealed for the same peer and sent again,
// larger each time: a storm that carries nothing. The send path drops such a
// packet instead: a UDP packet from our listen port to the endpoint of the
// very peer it would be sealed for. One for another peer (the endpoint
// reached through the tunnel by way of the peer whose allowed IPs hold it)
// is an onion and goes through.
//
// Anyone's: a tunnel's datagram sealed again is an onion layer, which the
// send path sends unfragmented. Between two engines whose routes send each
// one's datagrams into the other's tunnel, a packet grows by a tunnel's
// overhead on every pass; unfragmented, it stops once it no longer fits the
// path (after about MTU / 60 passes), where fragments, each read back as a
// packet of its own, would keep it going for ever. The kernel's WireGuard
// lets its outer datagrams fragment and leaves such loops to the stack: an
// engine outside the kernel must end them itself. Plain datagrams, whose
// packets are not a tunnel's, fragment as before on a path narrower than
// the tunnel needs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "engine/base/ip.hpp"

namespace wg {

// Where a UDP packet read from the TUN goes (address and port), when it is
// sent from `sourcePort`: IPv4 or IPv6 (the first or only fragment) with UDP
// as its first header. Nothing for any other packet or a truncated one.
std::optional<Endpoint> udpDestinationFrom(std::span<const std::uint8_t> packet, std::uint16_t sourcePort);

// Whether a datagram to `destination` (from udpDestinationFrom) is one to
// `endpoint`: the same address and port, whatever the scope.
bool sameAddressAndPort(const Endpoint& destination, const Endpoint& endpoint);

// Whether a packet read from the TUN is a WireGuard datagram, or the first
// fragment of one, of any tunnel: a UDP packet (as udpDestinationFrom reads
// them, from any port) whose payload has a WireGuard message's type and the
// size that type has. Sealed, it becomes an onion layer, which leaves
// unfragmented (send.cpp).
bool carriesTunnelDatagram(std::span<const std::uint8_t> packet);

}  // namespace wg
