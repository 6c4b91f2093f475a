// The answer to a packet the tunnel cannot carry because no peer's allowed
// IPs cover its destination: as the kernel's WireGuard does, an ICMP
// destination unreachable (host unreachable) for IPv4 and an ICMPv6
// destination unreachable (address unreachable) for IPv6, written back into
// the TUN to the packet's sender, so that a connection attempt fails at once
// instead of timing out.
//
// The answer comes from the address the packet was sent to (the tunnel
// stands in for the host that cannot be reached) and quotes as much of the
// packet as RFC 1812 (576 bytes in all) and RFC 4443 (1280) allow. As
// RFC 1122 and RFC 4443 require, no answer goes to an ICMP error, a later
// fragment, a packet to a multicast or broadcast address, or a packet whose
// source is not one host's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/constants.hpp"

namespace wg {

// The largest answer buildUnreachable writes.
constexpr std::size_t ICMP_UNREACHABLE_MAX_SIZE = 1280;

// Writes the answer to `packet` at the start of `out` (at least
// ICMP_UNREACHABLE_MAX_SIZE bytes) and returns its size; 0 when the packet
// gets none.
std::size_t buildUnreachable(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out);

// Bounds how many answers leave, as the kernel bounds its ICMP errors: up to
// `burst` at once, refilled at `perSecond`. For one thread.
class UnreachableRateLimit {
 public:
  explicit UnreachableRateLimit(double perSecond = 100, double burst = 20)
      : perSecond_(perSecond), burst_(burst), tokens_(burst) {}

  // Whether an answer may go at `now`; takes its token when it may.
  bool admit(TimePoint now);

 private:
  const double perSecond_;
  const double burst_;
  double tokens_;
  TimePoint refilled_{};
};

}  // namespace wg
