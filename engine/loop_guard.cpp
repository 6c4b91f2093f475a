#include "engine/loop_guard.hpp"

#include "engine/base/packet_headers.hpp"

namespace wg {

std::optional<Endpoint> udpDestinationFrom(std::span<const std::uint8_t> packet, std::uint16_t sourcePort) {
  const std::uint8_t* ip = packet.data();
  std::size_t headerLength;
  IpFamily family;
  if (packet.size() >= IPV4_HEADER_SIZE && ip[0] >> 4 == 4) {
    family = IpFamily::v4;
    headerLength = std::size_t(ip[0] & 0x0f) * 4;
    const bool laterFragment = (load16(ip + IPV4_FRAGMENT) & 0x1fff) != 0;
    if (headerLength < IPV4_HEADER_SIZE || ip[9] != IP_PROTOCOL_UDP || laterFragment) return std::nullopt;
  } else if (packet.size() >= IPV6_HEADER_SIZE && ip[0] >> 4 == 6) {
    family = IpFamily::v6;
    headerLength = IPV6_HEADER_SIZE;
    if (ip[6] != IP_PROTOCOL_UDP) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (packet.size() < headerLength + UDP_HEADER_SIZE) return std::nullopt;
  const std::uint8_t* udp = ip + headerLength;
  if (load16(udp) != sourcePort) return std::nullopt;
  const IpAddress to = IpAddress::fromBytes(family, family == IpFamily::v4 ? ip + 16 : ip + 24);
  return Endpoint::fromAddress(to, load16(udp + 2));
}

bool sameAddressAndPort(const Endpoint& destination, const Endpoint& endpoint) {
  return destination.address() == endpoint.address() && destination.port() == endpoint.port();
}

}  // namespace wg
