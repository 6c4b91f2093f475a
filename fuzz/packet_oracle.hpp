// What the packet fuzz targets judge emitted packets by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/base/checksum.hpp"
#include "engine/base/packet_headers.hpp"

namespace fuzz {

// Whether the TCP or UDP checksum of the `length` transport bytes after an
// IP header of `ipHeader` bytes at `ip` verifies.
inline bool transportChecksumValid(const std::uint8_t* ip, std::size_t ipHeader, std::uint8_t protocol,
                                   std::size_t length) {
  const std::uint64_t sum = wg::checksumAdd(std::span(ip + ipHeader, length), wg::pseudoHeaderSum(ip, protocol, length));
  return wg::checksumFold(sum) == 0xffff;
}

// The length an IP packet's header gives it (IPv4 total length, IPv6 fixed
// header and payload length).
inline std::size_t ipLengthField(const std::uint8_t* ip) {
  return ip[0] >> 4 == 4 ? wg::load16(ip + wg::IPV4_TOTAL_LENGTH)
                         : wg::IPV6_HEADER_SIZE + wg::load16(ip + wg::IPV6_PAYLOAD_LENGTH);
}

}  // namespace fuzz
