#include "engine/loop_guard.hpp"

#include <gtest/gtest.h>

#include "tests/unit/segment_packets.hpp"

namespace wg {
namespace {

using testing::Bytes;
using testing::SegmentSpec;

// UDP and TCP packets from port 51821 (ours) or another, and what the guard
// reads from each: the destination of a UDP packet from our port only.
TEST(LoopGuard, ReadsTheDestinationOfUdpFromOurPortOnly) {
  auto packet = [](SegmentSpec spec) {
    if (spec.srcPort == 40000) spec.srcPort = 51821;
    spec.dstPort = 51820;
    spec.payload = testing::payloadOf(148);
    return testing::buildPacket(spec);
  };
  Bytes laterFragment = packet({.protocol = 17});
  testing::put16(laterFragment, 6, 0x2010);
  const Bytes udp4 = packet({.protocol = 17});
  struct Case {
    const char* what;
    Bytes bytes;
    const char* destination;  // nullptr: not ours
  } cases[] = {
      {"IPv4 UDP", udp4, "10.0.0.1:51820"},
      {"IPv4 UDP with options", packet({.protocol = 17, .ipOptions = {1, 1, 1, 0}}), "10.0.0.1:51820"},
      {"IPv6 UDP", packet({.v6 = true, .protocol = 17}), "[fd00::1]:51820"},
      {"another source port", packet({.protocol = 17, .srcPort = 51822}), nullptr},
      {"TCP", packet({.protocol = 6}), nullptr},
      {"IPv6 TCP", packet({.v6 = true, .protocol = 6}), nullptr},
      {"later fragment", laterFragment, nullptr},
      {"UDP header cut short", Bytes(udp4.begin(), udp4.begin() + 24), nullptr},
      {"not IP", Bytes(40, 0), nullptr},
  };
  for (const Case& c : cases) {
    std::optional<Endpoint> to = udpDestinationFrom(c.bytes, 51821);
    if (!c.destination) {
      EXPECT_FALSE(to) << c.what << ": " << to->text();
      continue;
    }
    ASSERT_TRUE(to) << c.what;
    EXPECT_EQ(to->text(), c.destination) << c.what;
  }
}

}  // namespace
}  // namespace wg
