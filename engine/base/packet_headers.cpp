/*
 * Updates an IP header for a new packet length and verifies IPv4 header checksums.
 */
#include "engine/base/packet_headers.hpp"

#include <span>

#include "engine/base/checksum.hpp"

namespace wg {

void setIpLength(std::uint8_t* ip, std::size_t ipHeaderLength, std::size_t total) {
  if (ip[0] >> 4 == 6) {
    // Leaves out the fixed header: a total of 1280 stores 1240.
    store16(ip + IPV6_PAYLOAD_LENGTH, static_cast<std::uint16_t>(total - IPV6_HEADER_SIZE));
    return;
  }
  store16(ip + IPV4_TOTAL_LENGTH, static_cast<std::uint16_t>(total));
  // The sum covers this field too, so it must be zero first.
  store16(ip + IPV4_CHECKSUM, 0);
  store16(ip + IPV4_CHECKSUM, static_cast<std::uint16_t>(~checksumFold(checksumAdd(std::span(ip, ipHeaderLength)))));
}

bool ipv4HeaderChecksumValid(const std::uint8_t* ip, std::size_t length) {
  // The stored complement brings an intact header's sum to 0xffff.
  return checksumFold(checksumAdd(std::span(ip, length))) == 0xffff;
}

}  // namespace wg
