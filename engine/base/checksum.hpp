// The Internet checksum (RFC 1071) of IP, TCP and UDP headers: one's
// complement sums that can be built piecewise and folded at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace wg {

// Adds `bytes`, as big-endian 16-bit words (an odd last byte padded with
// zero), to a running sum. Pieces must start at even offsets of the checksummed
// range, except the last.
std::uint64_t checksumAdd(std::span<const std::uint8_t> bytes, std::uint64_t sum = 0);

// Folds a running sum to 16 bits, without complementing it.
std::uint16_t checksumFold(std::uint64_t sum);

// The sum of the TCP/UDP pseudo-header: source and destination of the IP
// header at `ip` (IPv4 or IPv6 by its version), the protocol and the length
// of the transport header and payload.
std::uint64_t pseudoHeaderSum(const std::uint8_t* ip, std::uint8_t protocol, std::size_t transportLength);

// The checksum field's value for `sum` (complemented; a result of 0 is given
// as 0xffff, its other form, which UDP requires and TCP accepts).
inline std::uint16_t checksumValue(std::uint64_t sum) {
  const std::uint16_t value = static_cast<std::uint16_t>(~checksumFold(sum));
  return value == 0 ? 0xffff : value;
}

}  // namespace wg
