/*
 * Builds the ICMP or ICMPv6 error that tells a packet's sender its destination cannot be reached,
 * and limits how often such errors go out. buildUnreachable picks the IP version from the first
 * nibble and hands over to answerV4 or answerV6. These first turn away packets that get no answer,
 * then write a new IP header, an ICMP header and a quote of the packet into the output.
 * UnreachableRateLimit is a separate token bucket that the builders do not consult.
 */
#include "engine/icmp_unreachable.hpp"

#include <algorithm>
#include <cstring>

#include "engine/base/checksum.hpp"
#include "engine/base/packet_headers.hpp"

namespace wg {
namespace {

constexpr std::uint8_t IP_PROTOCOL_ICMP = 1;
constexpr std::uint8_t IP_PROTOCOL_ICMPV6 = 58;
constexpr std::uint8_t ICMP_DEST_UNREACHABLE = 3;
constexpr std::uint8_t ICMP_HOST_UNREACHABLE = 1;
constexpr std::uint8_t ICMPV6_DEST_UNREACHABLE = 1;
constexpr std::uint8_t ICMPV6_ADDRESS_UNREACHABLE = 3;
constexpr std::size_t ICMP_HEADER_SIZE = 8;  // type, code, checksum, 4 unused bytes
constexpr std::size_t ICMP_CHECKSUM_OFFSET = 2;
// RFC 1812 4.3.2.3: an ICMP error holds as much of the packet as fits in 576 bytes.
constexpr std::size_t ICMP_MAX_SIZE = 576;
constexpr std::uint8_t ANSWER_HOP_LIMIT = 64;
constexpr std::uint8_t TOS_INTERNETWORK_CONTROL = 0xc0;

// ICMP types that report errors; the others (echo, timestamp, ...) are
// queries and may be answered.
bool icmpError(std::uint8_t type) { return type == 3 || type == 4 || type == 5 || type == 11 || type == 12; }

bool oneHostV4(const std::uint8_t* a) {
  const std::uint8_t first = a[0];
  return first != 0 && first != 127 && first < 224;  // not "this network", loopback, multicast or class E
}

// Applied to destinations only: 0.x and 127.x pass here, though oneHostV4 refuses them as a
// source.
bool groupV4(const std::uint8_t* a) {
  return a[0] >= 224;  // multicast, class E, limited broadcast
}

bool unspecifiedV6(const std::uint8_t* a) {
  return std::all_of(a, a + 16, [](std::uint8_t b) { return b == 0; });
}

bool multicastV6(const std::uint8_t* a) { return a[0] == 0xff; }

// The packet's length as its header states it, within what was read.
std::size_t statedLength(std::span<const std::uint8_t> packet, bool v6) {
  // IPv4 states the whole length, header included; IPv6 states only what follows its fixed header,
  // hence the addition.
  const std::size_t stated = v6 ? IPV6_HEADER_SIZE + load16(packet.data() + IPV6_PAYLOAD_LENGTH)
                                : load16(packet.data() + IPV4_TOTAL_LENGTH);
  return std::min(stated, packet.size());
}

std::size_t answerV4(std::span<const std::uint8_t> packet, std::uint8_t* out) {
  const std::uint8_t* ip = packet.data();
  // The low nibble counts 4-byte words: 5 gives 20 bytes, 15 gives 60. A length below the fixed
  // header or beyond what was read gets no answer.
  const std::size_t headerLength = std::size_t(ip[0] & 0x0f) * 4;
  if (headerLength < IPV4_HEADER_SIZE || headerLength > packet.size()) return 0;
  // The low 13 bits are the fragment offset, so a first fragment, at offset 0, can still be
  // answered.
  if ((load16(ip + IPV4_FRAGMENT) & 0x1fff) != 0) return 0;
  if (!oneHostV4(ip + 12) || groupV4(ip + 16)) return 0;
  // An ICMP packet cut off before its type byte might be an error, so it gets no answer either.
  if (ip[9] == IP_PROTOCOL_ICMP && (packet.size() <= headerLength || icmpError(ip[headerLength]))) return 0;

  // At most 576 - 20 - 8 = 548 bytes are quoted: a 1400-byte packet gets a 576-byte answer, a
  // 60-byte one an 88-byte answer.
  const std::size_t quoted = std::min(statedLength(packet, false), ICMP_MAX_SIZE - IPV4_HEADER_SIZE - ICMP_HEADER_SIZE);
  const std::size_t total = IPV4_HEADER_SIZE + ICMP_HEADER_SIZE + quoted;
  // Zeroes the checksum field, which must be zero while the sum is taken. The packet must not
  // overlap out, or its bytes would be wiped before they are quoted.
  std::memset(out, 0, IPV4_HEADER_SIZE + ICMP_HEADER_SIZE);
  out[0] = 0x45;
  out[1] = TOS_INTERNETWORK_CONTROL;
  out[8] = ANSWER_HOP_LIMIT;
  out[9] = IP_PROTOCOL_ICMP;
  std::memcpy(out + 12, ip + 16, 4);  // from the unreachable address
  std::memcpy(out + 16, ip + 12, 4);  // to the sender
  setIpLength(out, IPV4_HEADER_SIZE, total);
  std::uint8_t* icmp = out + IPV4_HEADER_SIZE;
  icmp[0] = ICMP_DEST_UNREACHABLE;
  icmp[1] = ICMP_HOST_UNREACHABLE;
  std::memcpy(icmp + ICMP_HEADER_SIZE, ip, quoted);
  const std::size_t icmpLength = ICMP_HEADER_SIZE + quoted;
  store16(icmp + ICMP_CHECKSUM_OFFSET, static_cast<std::uint16_t>(~checksumFold(checksumAdd(std::span(icmp, icmpLength)))));
  return total;
}

std::size_t answerV6(std::span<const std::uint8_t> packet, std::uint8_t* out) {
  const std::uint8_t* ip = packet.data();
  if (unspecifiedV6(ip + 8) || multicastV6(ip + 8) || multicastV6(ip + 24)) return 0;
  // ICMPv6 types below 128 are errors (RFC 4443 2.1).
  if (ip[6] == IP_PROTOCOL_ICMPV6 && (packet.size() <= IPV6_HEADER_SIZE || ip[IPV6_HEADER_SIZE] < 128)) return 0;

  // Leaves room for 1280 - 40 - 8 = 1232 quoted bytes.
  const std::size_t quoted = std::min(statedLength(packet, true), ICMP_UNREACHABLE_MAX_SIZE - IPV6_HEADER_SIZE - ICMP_HEADER_SIZE);
  const std::size_t icmpLength = ICMP_HEADER_SIZE + quoted;
  std::memset(out, 0, IPV6_HEADER_SIZE + ICMP_HEADER_SIZE);
  out[0] = 0x60;
  store16(out + IPV6_PAYLOAD_LENGTH, static_cast<std::uint16_t>(icmpLength));
  out[6] = IP_PROTOCOL_ICMPV6;
  out[7] = ANSWER_HOP_LIMIT;
  std::memcpy(out + 8, ip + 24, 16);   // from the unreachable address
  std::memcpy(out + 24, ip + 8, 16);   // to the sender
  std::uint8_t* icmp = out + IPV6_HEADER_SIZE;
  icmp[0] = ICMPV6_DEST_UNREACHABLE;
  icmp[1] = ICMPV6_ADDRESS_UNREACHABLE;
  std::memcpy(icmp + ICMP_HEADER_SIZE, ip, quoted);
  // Unlike ICMP for IPv4, ICMPv6 also sums a pseudo-header holding both addresses, so they must
  // already be in out.
  const std::uint64_t sum = checksumAdd(std::span(icmp, icmpLength), pseudoHeaderSum(out, IP_PROTOCOL_ICMPV6, icmpLength));
  store16(icmp + ICMP_CHECKSUM_OFFSET, checksumValue(sum));
  return IPV6_HEADER_SIZE + icmpLength;
}

}  // namespace

std::size_t buildUnreachable(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out) {
  if (out.size() < ICMP_UNREACHABLE_MAX_SIZE) return 0;
  // The size is tested before the first byte is read, so an empty packet falls through to 0 and
  // the answer functions can read the fixed header unchecked.
  if (packet.size() >= IPV4_HEADER_SIZE && packet[0] >> 4 == 4) return answerV4(packet, out.data());
  if (packet.size() >= IPV6_HEADER_SIZE && packet[0] >> 4 == 6) return answerV6(packet, out.data());
  return 0;
}

bool UnreachableRateLimit::admit(TimePoint now) {
  const double elapsed = std::chrono::duration<double>(now - refilled_).count();
  // At the default 100 per second, 10 ms earn one token. Fractions are kept, so two refused calls
  // 5 ms apart still add up. A clock that steps back earns nothing, and a long idle time earns no
  // more than the burst.
  tokens_ = std::min(burst_, tokens_ + std::max(0.0, elapsed) * perSecond_);
  refilled_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

}  // namespace wg
