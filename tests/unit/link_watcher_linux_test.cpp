// Reading what the system's notifications (netlink messages here) say of one
// interface and of the routes, and the watcher following a real interface.
#include "engine/netmon/link_watcher.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <optional>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends one attribute to a message body.
void addAttribute(Bytes& body, std::uint16_t kind, const void* value, std::size_t size) {
  rtattr attribute{static_cast<unsigned short>(RTA_LENGTH(size)), kind};
  const std::size_t at = body.size();
  body.resize(at + RTA_SPACE(size));
  std::memcpy(body.data() + at, &attribute, sizeof attribute);
  std::memcpy(body.data() + at + RTA_LENGTH(0), value, size);
}

// A netlink message of `type` with `body`.
Bytes netlinkMessage(std::uint16_t type, const Bytes& body) {
  nlmsghdr header{};
  header.nlmsg_len = NLMSG_HDRLEN + body.size();
  header.nlmsg_type = type;
  Bytes out(NLMSG_HDRLEN + body.size());
  std::memcpy(out.data(), &header, sizeof header);
  std::memcpy(out.data() + NLMSG_HDRLEN, body.data(), body.size());
  return out;
}

// A body starting with the fixed part `head` (ifinfomsg, rtmsg, ifaddrmsg).
template <class Head>
Bytes bodyOf(const Head& head) {
  Bytes body(NLMSG_ALIGN(sizeof head));
  std::memcpy(body.data(), &head, sizeof head);
  return body;
}

// One netlink message of `type` about interface `index` with `flags`, with an
// IFLA_MTU attribute when `mtu` is not 0 (after an IFLA_IFNAME one, as the
// system sends them), and an IFLA_NEW_NETNSID one when it has moved to the
// namespace of that id.
Bytes linkMessage(std::uint16_t type, int index, std::uint32_t mtu, unsigned flags = IFF_UP | IFF_RUNNING,
                  std::optional<std::int32_t> newNetnsId = {}) {
  ifinfomsg link{};
  link.ifi_index = index;
  link.ifi_flags = flags;
  Bytes body = bodyOf(link);
  addAttribute(body, IFLA_IFNAME, "wgt0", 5);
  if (mtu != 0) addAttribute(body, IFLA_MTU, &mtu, sizeof mtu);
  if (newNetnsId) addAttribute(body, IFLA_NEW_NETNSID, &*newNetnsId, sizeof *newNetnsId);
  return netlinkMessage(type, body);
}

// A route of `family` through interface `oif`, as `ip route` adds and deletes
// them: destination, then output interface.
Bytes routeThrough(std::uint16_t type, unsigned char family, std::uint32_t oif) {
  rtmsg route{};
  route.rtm_family = family;
  route.rtm_dst_len = 16;
  Bytes body = bodyOf(route);
  const std::uint8_t destination[16] = {10, 20};
  addAttribute(body, RTA_DST, destination, family == AF_INET ? 4 : 16);
  addAttribute(body, RTA_OIF, &oif, sizeof oif);
  return netlinkMessage(type, body);
}

// An address of `family` on interface `index`.
Bytes addressOf(std::uint16_t type, unsigned char family, std::uint32_t index) {
  ifaddrmsg address{};
  address.ifa_family = family;
  address.ifa_prefixlen = 24;
  address.ifa_index = index;
  Bytes body = bodyOf(address);
  const std::uint8_t local[16] = {10, 99, 0, 2};
  addAttribute(body, IFA_LOCAL, local, family == AF_INET ? 4 : 16);
  return netlinkMessage(type, body);
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A route message (its body does not matter to the reader).
Bytes routeMessage(std::uint16_t type) {
  nlmsghdr header{};
  header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  header.nlmsg_type = type;
  Bytes out(header.nlmsg_len);
  std::memcpy(out.data(), &header, sizeof header);
  return out;
}

TEST(LinkEvents, FindTheMtuRemovalMoveAndRouteChangesOfOneInterface) {
  const Bytes ours = linkMessage(RTM_NEWLINK, 7, 1300);
  Bytes truncated = ours;
  truncated.resize(ours.size() - 2);  // the MTU attribute cut short
  struct Case {
    const char* what;
    Bytes messages;
    std::optional<int> mtu;
    bool removed;
    bool movedAway;
    bool routesChanged;
  } cases[] = {
      {"ours", ours, 1300, false, false, false},
      {"another interface", linkMessage(RTM_NEWLINK, 8, 1300), std::nullopt, false, false, false},
      {"no MTU in it", linkMessage(RTM_NEWLINK, 7, 0), std::nullopt, false, false, false},
      {"a removal", linkMessage(RTM_DELLINK, 7, 1300), std::nullopt, true, false, false},
      {"another's removal", linkMessage(RTM_DELLINK, 8, 1300), std::nullopt, false, false, false},
      {"a move to another namespace", linkMessage(RTM_DELLINK, 7, 1300, IFF_UP | IFF_RUNNING, 3), std::nullopt, false, true, false},
      {"another's move", linkMessage(RTM_DELLINK, 8, 1300, IFF_UP | IFF_RUNNING, 3), std::nullopt, false, false, false},
      {"among others, the last counts",
       join({linkMessage(RTM_NEWLINK, 8, 9000), linkMessage(RTM_NEWLINK, 7, 1400), ours}), 1300, false, false, false},
      {"a route added among links", join({routeMessage(RTM_NEWROUTE), ours}), 1300, false, false, true},
      {"a route removed", routeMessage(RTM_DELROUTE), std::nullopt, false, false, true},
      {"truncated", truncated, std::nullopt, false, false, false},
      {"empty", Bytes{}, std::nullopt, false, false, false},
      {"garbage", Bytes(40, 0xff), std::nullopt, false, false, false},
  };
  for (const Case& c : cases) {
    const wg::LinkEvents events = wg::readLinkEvents(c.messages, 7);
    EXPECT_EQ(events.mtu, c.mtu) << c.what;
    EXPECT_EQ(events.removed, c.removed) << c.what;
    EXPECT_EQ(events.movedAway, c.movedAway) << c.what;
    EXPECT_EQ(events.routesChanged, c.routesChanged) << c.what;
  }
}

// A link that goes down and up between two reads must still be reported as
// having gone down: its routes went with it.
TEST(LinkEvents, FindTheUpStateAndADownAmongReports) {
  const Bytes up = linkMessage(RTM_NEWLINK, 7, 1300);
  const Bytes down = linkMessage(RTM_NEWLINK, 7, 1300, IFF_RUNNING);
  struct Case {
    const char* what;
    Bytes messages;
    std::optional<bool> up;
    bool wentDown;
  } cases[] = {
      {"up", up, true, false},
      {"down", down, false, true},
      {"down, then up", join({down, up}), true, true},
      {"up, then down", join({up, down}), false, true},
      {"another interface goes down", join({up, linkMessage(RTM_NEWLINK, 8, 1300, 0)}), true, false},
      {"a removal says nothing of the state", linkMessage(RTM_DELLINK, 7, 1300, 0), std::nullopt, false},
      {"routes alone", routeMessage(RTM_DELROUTE), std::nullopt, false},
  };
  for (const Case& c : cases) {
    const wg::LinkEvents events = wg::readLinkEvents(c.messages, 7);
    EXPECT_EQ(events.up, c.up) << c.what;
    EXPECT_EQ(events.wentDown, c.wentDown) << c.what;
  }
}

// Only the deletion of an IPv4 address of the interface, or of an IPv4 route
// through it, is a loss: the tunnel has nothing else.
TEST(LinkEvents, FindTheDeletionOfAnAddressOrRouteOfTheirs) {
  struct Case {
    const char* what;
    Bytes messages;
    bool lost;
  } cases[] = {
      {"our route deleted", routeThrough(RTM_DELROUTE, AF_INET, 7), true},
      {"another's route deleted", routeThrough(RTM_DELROUTE, AF_INET, 8), false},
      {"our IPv6 route deleted", routeThrough(RTM_DELROUTE, AF_INET6, 7), false},
      {"our route added", routeThrough(RTM_NEWROUTE, AF_INET, 7), false},
      {"our address deleted", addressOf(RTM_DELADDR, AF_INET, 7), true},
      {"another's address deleted", addressOf(RTM_DELADDR, AF_INET, 8), false},
      {"our IPv6 address deleted", addressOf(RTM_DELADDR, AF_INET6, 7), false},
      {"our address added", addressOf(RTM_NEWADDR, AF_INET, 7), false},
      {"among others", join({linkMessage(RTM_NEWLINK, 7, 1300), routeThrough(RTM_DELROUTE, AF_INET, 7),
                             routeThrough(RTM_NEWROUTE, AF_INET, 7)}),
       true},
      {"a route message without a body", routeMessage(RTM_DELROUTE), false},
  };
  for (const Case& c : cases) EXPECT_EQ(wg::readLinkEvents(c.messages, 7).lost, c.lost) << c.what;
}

TEST(LinkWatcher, ReportsTheCurrentMtuAndRefusesAMissingInterface) {
  wg::LinkWatcher watcher;
  EXPECT_TRUE(watcher.start("no-such-if0", {}));
  // The loopback interface exists everywhere; its MTU comes at once.
  std::promise<int> first;
  bool reported = false;
  wg::LinkWatcher::Handlers handlers;
  handlers.mtuChanged = [&](int mtu) {
    if (!std::exchange(reported, true)) first.set_value(mtu);
  };
  ASSERT_FALSE(watcher.start("lo", handlers));
  std::future<int> mtu = first.get_future();
  ASSERT_EQ(mtu.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_GT(mtu.get(), 0);
  watcher.stop();
  watcher.stop();
}

}  // namespace
