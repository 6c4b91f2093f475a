// IPv6 reports and chooses addresses and interfaces with IPV6_PKTINFO
// everywhere. IPv4 chooses the source and the interface with IP_PKTINFO
// everywhere, but reports the destination
// and interface with IP_PKTINFO on Linux and with IP_RECVDSTADDR and
// IP_RECVIF on macOS.
#ifdef __APPLE__
#define __APPLE_USE_RFC_3542  // in6_pktinfo and IPV6_RECVPKTINFO
#endif
#include "engine/conn/udp_source.hpp"

#include <netinet/in.h>
#ifdef __APPLE__
#include <net/if_dl.h>
#endif

#include <cstddef>
#include <cstring>

namespace wg {
namespace {

static_assert(CMSG_SPACE(sizeof(in6_pktinfo)) <= sourceControlBytes);
static_assert(CMSG_SPACE(sizeof(in_pktinfo)) <= sourceControlBytes);

template <class Value>
std::size_t writeControl(msghdr& header, std::size_t offset, int level, int type, const Value& value) {
  auto* c = reinterpret_cast<cmsghdr*>(static_cast<char*>(header.msg_control) + offset);
  c->cmsg_level = level;
  c->cmsg_type = type;
  c->cmsg_len = CMSG_LEN(sizeof value);
  std::memcpy(CMSG_DATA(c), &value, sizeof value);
  return offset + CMSG_SPACE(sizeof value);
}

}  // namespace

void enableSourceReporting(int fd, IpFamily family) {
  int on = 1;
  if (family == IpFamily::v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
    return;
  }
#ifdef __linux__
  ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
#else
  ::setsockopt(fd, IPPROTO_IP, IP_RECVDSTADDR, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_IP, IP_RECVIF, &on, sizeof on);
#endif
}

void setArrival(Endpoint& endpoint, const msghdr& header) {
  std::optional<IpAddress> address;
  unsigned interfaceIndex = 0;
  auto& mutableHeader = const_cast<msghdr&>(header);  // CMSG_NXTHDR takes no const
  for (cmsghdr* c = CMSG_FIRSTHDR(&mutableHeader); c; c = CMSG_NXTHDR(&mutableHeader, c)) {
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      address = IpAddress::fromBytes(IpFamily::v6, reinterpret_cast<const std::uint8_t*>(&info.ipi6_addr));
      interfaceIndex = info.ipi6_ifindex;
    }
#ifdef __linux__
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      address = IpAddress::fromBytes(IpFamily::v4, reinterpret_cast<const std::uint8_t*>(&info.ipi_addr));
      interfaceIndex = static_cast<unsigned>(info.ipi_ifindex);
    }
#else
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVDSTADDR) {
      in_addr local;
      std::memcpy(&local, CMSG_DATA(c), sizeof local);
      address = IpAddress::fromBytes(IpFamily::v4, reinterpret_cast<const std::uint8_t*>(&local));
    }
    // A link address without a name may be shorter than sockaddr_dl.
    constexpr std::size_t linkHead = offsetof(sockaddr_dl, sdl_data);
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVIF && c->cmsg_len >= CMSG_LEN(linkHead)) {
      sockaddr_dl link{};
      std::memcpy(&link, CMSG_DATA(c), linkHead);
      interfaceIndex = link.sdl_index;
    }
#endif
  }
  endpoint.setSource(address, interfaceIndex);
}

std::size_t writeSourceControl(msghdr& header, std::size_t offset, const Endpoint& to) {
  const std::optional<IpAddress>& source = to.source();
  if (!source && to.sendInterface() == 0) return offset;
  if (to.family() == IpFamily::v4) {
    // An interface of 0 lets the routing table pick it for the source. On
    // macOS an interface given takes precedence over the source, which
    // the system then picks on that interface.
    in_pktinfo info{};
    info.ipi_ifindex = static_cast<decltype(info.ipi_ifindex)>(to.sendInterface());
    if (source) std::memcpy(&info.ipi_spec_dst, source->bytes.data(), 4);
    return writeControl(header, offset, IPPROTO_IP, IP_PKTINFO, info);
  }
  // Linux holds an IPv6 datagram to the interface named only when no source
  // is given (with one, the preferred route wins, into the tunnel when it
  // covers the peer): an interface named goes alone, and the system picks
  // the source on it, as macOS does for IPv4.
  in6_pktinfo info{};
  info.ipi6_ifindex = to.sendInterface();
  if (source && to.sendInterface() == 0) std::memcpy(&info.ipi6_addr, source->bytes.data(), 16);
  return writeControl(header, offset, IPPROTO_IPV6, IPV6_PKTINFO, info);
}

}  // namespace wg
