// Field access in IP, TCP and UDP headers (big-endian on the wire), for the
// code that cuts and joins TCP/UDP segments.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wg {

inline std::uint16_t load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
inline void store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void store32(std::uint8_t* p, std::uint32_t v) {
  store16(p, static_cast<std::uint16_t>(v >> 16));
  store16(p + 2, static_cast<std::uint16_t>(v));
}

constexpr std::uint8_t IP_PROTOCOL_TCP = 6;
constexpr std::uint8_t IP_PROTOCOL_UDP = 17;
// Fixed header sizes: IPv4 without options, IPv6 without extension headers.
constexpr std::size_t IPV4_HEADER_SIZE = 20;
constexpr std::size_t IPV6_HEADER_SIZE = 40;
constexpr std::size_t UDP_HEADER_SIZE = 8;
constexpr std::size_t TCP_HEADER_SIZE = 20;
constexpr std::size_t TCP_CHECKSUM_OFFSET = 16;
constexpr std::size_t UDP_CHECKSUM_OFFSET = 6;

// Offsets of fields used here.
constexpr std::size_t IPV4_TOTAL_LENGTH = 2;
constexpr std::size_t IPV4_ID = 4;
constexpr std::size_t IPV4_FRAGMENT = 6;  // flags and fragment offset
constexpr std::size_t IPV4_CHECKSUM = 10;
constexpr std::size_t IPV6_PAYLOAD_LENGTH = 4;
constexpr std::size_t TCP_SEQUENCE = 4;
constexpr std::size_t TCP_ACK = 8;
constexpr std::size_t TCP_FLAGS = 13;
constexpr std::size_t TCP_URGENT = 18;
constexpr std::size_t UDP_LENGTH = 4;

constexpr std::uint8_t TCP_FIN = 0x01;
constexpr std::uint8_t TCP_PSH = 0x08;
constexpr std::uint8_t TCP_ACK_FLAG = 0x10;
constexpr std::uint8_t TCP_URG = 0x20;
constexpr std::uint8_t TCP_CWR = 0x80;

// Sets the IP header's length field for a packet of `total` bytes and, for
// IPv4, recomputes the header checksum.
void setIpLength(std::uint8_t* ip, std::size_t ipHeaderLength, std::size_t total);

// True when the IPv4 header of `length` bytes at `ip` carries a valid checksum.
bool ipv4HeaderChecksumValid(const std::uint8_t* ip, std::size_t length);

}  // namespace wg
