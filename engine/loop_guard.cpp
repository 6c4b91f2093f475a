#include "engine/loop_guard.hpp"

#include "engine/base/packet_headers.hpp"
#include "engine/messages.hpp"

namespace wg {
namespace {

constexpr std::uint8_t IPV6_FRAGMENT_HEADER = 44;
constexpr std::size_t IPV6_FRAGMENT_HEADER_SIZE = 8;

struct UdpHeader {
  IpFamily family;
  const std::uint8_t* udp;
};

// The UDP header of an IPv4 packet (the first or only fragment) or of an
// IPv6 packet with UDP as its first header, after a fragment header when it
// is the first fragment; nothing for any other packet or a truncated one.
std::optional<UdpHeader> udpHeaderOf(std::span<const std::uint8_t> packet) {
  const std::uint8_t* ip = packet.data();
  if (packet.size() >= IPV4_HEADER_SIZE && ip[0] >> 4 == 4) {
    const std::size_t headerLength = std::size_t(ip[0] & 0x0f) * 4;
    const bool laterFragment = (load16(ip + IPV4_FRAGMENT) & 0x1fff) != 0;
    if (headerLength < IPV4_HEADER_SIZE || ip[9] != IP_PROTOCOL_UDP || laterFragment) return std::nullopt;
    if (packet.size() < headerLength + UDP_HEADER_SIZE) return std::nullopt;
    return UdpHeader{IpFamily::v4, ip + headerLength};
  }
  if (packet.size() < IPV6_HEADER_SIZE || ip[0] >> 4 != 6) return std::nullopt;
  std::size_t offset = IPV6_HEADER_SIZE;
  std::uint8_t next = ip[6];
  if (next == IPV6_FRAGMENT_HEADER && packet.size() >= offset + IPV6_FRAGMENT_HEADER_SIZE) {
    const bool laterFragment = (load16(ip + offset + 2) & 0xfff8) != 0;
    if (laterFragment) return std::nullopt;
    next = ip[offset];
    offset += IPV6_FRAGMENT_HEADER_SIZE;
  }
  if (next != IP_PROTOCOL_UDP || packet.size() < offset + UDP_HEADER_SIZE) return std::nullopt;
  return UdpHeader{IpFamily::v6, ip + offset};
}

}  // namespace

std::optional<Endpoint> udpDestinationFrom(std::span<const std::uint8_t> packet, std::uint16_t sourcePort) {
  const std::optional<UdpHeader> header = udpHeaderOf(packet);
  if (!header || load16(header->udp) != sourcePort) return std::nullopt;
  const bool v4 = header->family == IpFamily::v4;
  const IpAddress to = IpAddress::fromBytes(header->family, packet.data() + (v4 ? 16 : 24));
  return Endpoint::fromAddress(to, load16(header->udp + 2));
}

bool sameAddressAndPort(const Endpoint& destination, const Endpoint& endpoint) {
  return destination.address() == endpoint.address() && destination.port() == endpoint.port();
}

bool carriesTunnelDatagram(std::span<const std::uint8_t> packet) {
  const std::optional<UdpHeader> header = udpHeaderOf(packet);
  if (!header) return false;
  const std::size_t headerEnd = std::size_t(header->udp - packet.data()) + UDP_HEADER_SIZE;
  const std::size_t length = load16(header->udp + UDP_LENGTH);
  if (length < UDP_HEADER_SIZE) return false;
  // The message's size comes from the UDP header: a first fragment holds
  // only its start.
  const std::size_t size = length - UDP_HEADER_SIZE;
  switch (messageType(packet.subspan(headerEnd))) {
    case MESSAGE_INITIATION:
      return size == MESSAGE_INITIATION_SIZE;
    case MESSAGE_RESPONSE:
      return size == MESSAGE_RESPONSE_SIZE;
    case MESSAGE_COOKIE_REPLY:
      return size == MESSAGE_COOKIE_REPLY_SIZE;
    case MESSAGE_TRANSPORT:
      return size >= MESSAGE_KEEPALIVE_SIZE;
    default:
      return false;
  }
}

}  // namespace wg
