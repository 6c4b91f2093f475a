// Linux: an rtnetlink socket in the link and route groups. RTM_NEWLINK
// messages carry the up state in ifi_flags and the MTU as the IFLA_MTU
// attribute, RTM_DELLINK tells of a removal, or of a move to another network
// namespace when it carries IFLA_NEW_NETNSID, RTM_NEWROUTE and RTM_DELROUTE
// of route changes (RTA_OIF names a route's interface), RTM_DELADDR of an
// address deleted (ifa_index names its interface).
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "engine/netmon/link_watcher.hpp"

namespace wg {
namespace {

// Whether an RTM_DELROUTE body deletes an IPv4 route through interface `index`.
bool deletesIpv4RouteThrough(const std::uint8_t* body, std::size_t bodyLength, unsigned index) {
  if (bodyLength < sizeof(rtmsg)) return false;
  rtmsg route;
  std::memcpy(&route, body, sizeof route);
  if (route.rtm_family != AF_INET) return false;
  for (std::size_t at = NLMSG_ALIGN(sizeof route); at + sizeof(rtattr) <= bodyLength;) {
    rtattr attribute;
    std::memcpy(&attribute, body + at, sizeof attribute);
    if (attribute.rta_len < sizeof attribute || attribute.rta_len > bodyLength - at) break;
    if (attribute.rta_type == RTA_OIF && attribute.rta_len >= RTA_LENGTH(sizeof(std::uint32_t))) {
      std::uint32_t oif;
      std::memcpy(&oif, body + at + RTA_LENGTH(0), sizeof oif);
      return oif == index;
    }
    at += RTA_ALIGN(attribute.rta_len);
  }
  return false;
}

// Whether an RTM_DELADDR body deletes an IPv4 address of interface `index`.
bool deletesIpv4AddressOf(const std::uint8_t* body, std::size_t bodyLength, unsigned index) {
  if (bodyLength < sizeof(ifaddrmsg)) return false;
  ifaddrmsg address;
  std::memcpy(&address, body, sizeof address);
  return address.ifa_family == AF_INET && address.ifa_index == index;
}

}  // namespace

int openLinkEvents() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -1;
  // Route changes come in bursts (a link going down takes its routes along).
  int buffer = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

LinkEvents readLinkEvents(std::span<const std::uint8_t> messages, unsigned index) {
  LinkEvents events;
  std::size_t offset = 0;
  while (messages.size() - offset >= sizeof(nlmsghdr)) {
    nlmsghdr header;
    std::memcpy(&header, messages.data() + offset, sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > messages.size() - offset) break;
    const std::uint8_t* body = messages.data() + offset + NLMSG_HDRLEN;
    const std::size_t bodyLength = header.nlmsg_len - NLMSG_HDRLEN;
    if (header.nlmsg_type == RTM_NEWROUTE || header.nlmsg_type == RTM_DELROUTE) events.routesChanged = true;
    if (header.nlmsg_type == RTM_DELROUTE) events.lost |= deletesIpv4RouteThrough(body, bodyLength, index);
    if (header.nlmsg_type == RTM_DELADDR) events.lost |= deletesIpv4AddressOf(body, bodyLength, index);
    const bool link = header.nlmsg_type == RTM_NEWLINK || header.nlmsg_type == RTM_DELLINK;
    if (link && bodyLength >= sizeof(ifinfomsg)) {
      ifinfomsg info;
      std::memcpy(&info, body, sizeof info);
      const bool ours = info.ifi_index == int(index);
      events.mentioned |= ours;
      bool moved = false;
      if (ours && header.nlmsg_type == RTM_NEWLINK) {
        events.up = (info.ifi_flags & IFF_UP) != 0;
        events.wentDown |= !*events.up;
      }
      std::size_t at = NLMSG_ALIGN(sizeof info);
      while (ours && at + sizeof(rtattr) <= bodyLength) {
        rtattr attribute;
        std::memcpy(&attribute, body + at, sizeof attribute);
        if (attribute.rta_len < sizeof attribute || attribute.rta_len > bodyLength - at) break;
        if (header.nlmsg_type == RTM_NEWLINK && attribute.rta_type == IFLA_MTU &&
            attribute.rta_len >= RTA_LENGTH(sizeof(std::uint32_t))) {
          std::uint32_t value;
          std::memcpy(&value, body + at + RTA_LENGTH(0), sizeof value);
          events.mtu = int(value);
        }
        moved |= attribute.rta_type == IFLA_NEW_NETNSID;
        at += RTA_ALIGN(attribute.rta_len);
      }
      if (ours && header.nlmsg_type == RTM_DELLINK) (moved ? events.movedAway : events.removed) = true;
    }
    offset += NLMSG_ALIGN(header.nlmsg_len);
    if (offset > messages.size()) break;
  }
  return events;
}

}  // namespace wg
