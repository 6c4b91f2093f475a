// Reading what the routing socket's messages say of the deletion of one
// interface's IPv4 addresses and of the IPv4 routes through it, in the
// layout XNU writes them: a header, then one socket address per bit of its
// address mask, in the order of the bits, each padded to 4 bytes.
#include <net/if.h>
#include <net/if_dl.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/netmon/link_watcher.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// `out` with its length written in the first field of either header
// (rtm_msglen, ifam_msglen).
Bytes withLength(Bytes out) {
  const u_short length = static_cast<u_short>(out.size());
  std::memcpy(out.data(), &length, sizeof length);
  return out;
}

void append(Bytes& out, const void* data, std::size_t length) {
  const std::size_t at = out.size();
  out.resize(at + ((length + 3) & ~std::size_t(3)));
  std::memcpy(out.data() + at, data, length);
}

// An address of `family` (AF_INET or AF_INET6).
void appendAddress(Bytes& out, int family) {
  if (family == AF_INET) {
    sockaddr_in address{};
    address.sin_len = sizeof address;
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x0A630002);
    append(out, &address, sizeof address);
  } else {
    sockaddr_in6 address{};
    address.sin6_len = sizeof address;
    address.sin6_family = AF_INET6;
    address.sin6_addr.s6_addr[0] = 0xfd;
    append(out, &address, sizeof address);
  }
}

// A netmask as XNU writes it: cut after its last non-zero byte, family 0.
void appendMask(Bytes& out) {
  const std::uint8_t mask[6] = {6, 0, 0, 0, 255, 255};
  append(out, mask, sizeof mask);
}

// The link-level address of interface `index`.
void appendLink(Bytes& out, unsigned short index) {
  sockaddr_dl link{};
  link.sdl_len = sizeof link;
  link.sdl_family = AF_LINK;
  link.sdl_index = index;
  append(out, &link, sizeof link);
}

// `header` and `addresses` as one message.
template <class Header>
Bytes message(const Header& header, const Bytes& addresses) {
  Bytes out(sizeof header);
  std::memcpy(out.data(), &header, sizeof header);
  out.insert(out.end(), addresses.begin(), addresses.end());
  return withLength(out);
}

// A route to a network of `family` through interface `index`, as route(8)
// deletes it and the kernel reports it: destination, gateway (the link),
// netmask.
Bytes routeMessage(u_char type, unsigned short index, int family) {
  rt_msghdr header{};
  header.rtm_version = RTM_VERSION;
  header.rtm_type = type;
  header.rtm_index = index;
  header.rtm_addrs = RTA_DST | RTA_GATEWAY | RTA_NETMASK;
  Bytes addresses;
  appendAddress(addresses, family);
  appendLink(addresses, index);
  appendMask(addresses);
  return message(header, addresses);
}

// An address of `family` on interface `index`, as rt_newaddrmsg reports it:
// netmask, the interface's link-level address, the address, its destination.
Bytes addressMessage(u_char type, unsigned short index, int family) {
  ifa_msghdr header{};
  header.ifam_version = RTM_VERSION;
  header.ifam_type = type;
  header.ifam_index = index;
  header.ifam_addrs = RTA_NETMASK | RTA_IFP | RTA_IFA | RTA_BRD;
  Bytes addresses;
  appendMask(addresses);
  appendLink(addresses, index);
  appendAddress(addresses, family);
  appendAddress(addresses, family);
  return message(header, addresses);
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(LinkEventsDarwin, FindTheDeletionOfAnAddressOrRouteOfTheirs) {
  Bytes cutShort = addressMessage(RTM_DELADDR, 7, AF_INET);
  cutShort.resize(sizeof(ifa_msghdr) + 8);  // the addresses end inside the link-level one
  cutShort = withLength(cutShort);
  struct Case {
    const char* what;
    Bytes messages;
    bool lost;
  } cases[] = {
      {"our route deleted", routeMessage(RTM_DELETE, 7, AF_INET), true},
      {"another's route deleted", routeMessage(RTM_DELETE, 8, AF_INET), false},
      {"our IPv6 route deleted", routeMessage(RTM_DELETE, 7, AF_INET6), false},
      {"our route added", routeMessage(RTM_ADD, 7, AF_INET), false},
      {"our address deleted", addressMessage(RTM_DELADDR, 7, AF_INET), true},
      {"another's address deleted", addressMessage(RTM_DELADDR, 8, AF_INET), false},
      {"our IPv6 address deleted", addressMessage(RTM_DELADDR, 7, AF_INET6), false},
      {"our address added", addressMessage(RTM_NEWADDR, 7, AF_INET), false},
      {"among others", join({routeMessage(RTM_ADD, 7, AF_INET), routeMessage(RTM_DELETE, 7, AF_INET)}), true},
      {"an address message cut short", cutShort, false},
  };
  for (const Case& c : cases) EXPECT_EQ(wg::readLinkEvents(c.messages, 7).lost, c.lost) << c.what;
}

}  // namespace
