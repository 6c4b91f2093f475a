// Reading the MTU of one interface out of the system's link notifications
// (netlink messages here), and the watcher following a real interface.
#include "engine/link_watcher.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// One netlink message of `type` about interface `index`, with an IFLA_MTU
// attribute when `mtu` is not 0 (after an IFLA_IFNAME one, as the system
// sends them).
Bytes linkMessage(std::uint16_t type, int index, std::uint32_t mtu) {
  Bytes body(NLMSG_ALIGN(sizeof(ifinfomsg)));
  ifinfomsg link{};
  link.ifi_index = index;
  std::memcpy(body.data(), &link, sizeof link);
  auto addAttribute = [&](std::uint16_t kind, const void* value, std::size_t size) {
    rtattr attribute{static_cast<unsigned short>(RTA_LENGTH(size)), kind};
    const std::size_t at = body.size();
    body.resize(at + RTA_SPACE(size));
    std::memcpy(body.data() + at, &attribute, sizeof attribute);
    std::memcpy(body.data() + at + RTA_LENGTH(0), value, size);
  };
  addAttribute(IFLA_IFNAME, "wgt0", 5);
  if (mtu != 0) addAttribute(IFLA_MTU, &mtu, sizeof mtu);
  nlmsghdr header{};
  header.nlmsg_len = NLMSG_HDRLEN + body.size();
  header.nlmsg_type = type;
  Bytes out(NLMSG_HDRLEN + body.size());
  std::memcpy(out.data(), &header, sizeof header);
  std::memcpy(out.data() + NLMSG_HDRLEN, body.data(), body.size());
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(LinkEvents, FindTheMtuOfOneInterface) {
  const Bytes ours = linkMessage(RTM_NEWLINK, 7, 1300);
  Bytes truncated = ours;
  truncated.resize(ours.size() - 2);  // the MTU attribute cut short
  struct Case {
    const char* what;
    Bytes messages;
    std::optional<int> mtu;
  } cases[] = {
      {"ours", ours, 1300},
      {"another interface", linkMessage(RTM_NEWLINK, 8, 1300), std::nullopt},
      {"no MTU in it", linkMessage(RTM_NEWLINK, 7, 0), std::nullopt},
      {"a removal", linkMessage(RTM_DELLINK, 7, 1300), std::nullopt},
      {"among others, the last counts",
       join({linkMessage(RTM_NEWLINK, 8, 9000), linkMessage(RTM_NEWLINK, 7, 1400), ours}), 1300},
      {"truncated", truncated, std::nullopt},
      {"empty", Bytes{}, std::nullopt},
      {"garbage", Bytes(40, 0xff), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(wg::mtuReported(c.messages, 7), c.mtu) << c.what;
}

TEST(MtuWatcher, ReportsTheCurrentMtuAndRefusesAMissingInterface) {
  wg::MtuWatcher watcher;
  EXPECT_TRUE(watcher.start("no-such-if0", [](int) {}));
  // The loopback interface exists everywhere; its MTU comes at once.
  std::promise<int> first;
  bool reported = false;
  ASSERT_FALSE(watcher.start("lo", [&](int mtu) {
    if (!std::exchange(reported, true)) first.set_value(mtu);
  }));
  std::future<int> mtu = first.get_future();
  ASSERT_EQ(mtu.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_GT(mtu.get(), 0);
  watcher.stop();
  watcher.stop();
}

}  // namespace
