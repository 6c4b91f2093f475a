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

// A WireGuard message of `type` and `size` bytes as a UDP payload.
Bytes message(std::uint8_t type, std::size_t size) {
  Bytes m = testing::payloadOf(size);
  if (size >= 4) m[0] = type, m[1] = m[2] = m[3] = 0;
  return m;
}

// The packet cut to its first `keep` bytes, as the first fragment of it:
// IPv4 with More Fragments set, IPv6 behind a fragment header.
Bytes firstFragment(Bytes packet, std::size_t keep) {
  packet.resize(keep);
  if (packet[0] >> 4 == 4) {
    testing::put16(packet, 6, 0x2000);
    return packet;
  }
  const Bytes fragmentHeader = {packet[6], 0, 0x00, 0x01, 0, 0, 0x12, 0x34};  // offset 0, More Fragments
  packet[6] = 44;
  packet.insert(packet.begin() + 40, fragmentHeader.begin(), fragmentHeader.end());
  return packet;
}

// Which packets read from the TUN hold a tunnel's datagram (a WireGuard
// message as the UDP payload, from any port), whose sealed form is sent
// unfragmented.
TEST(LoopGuard, KnowsTunnelDatagramsByTheirMessage) {
  auto udp = [](Bytes payload, bool v6 = false) {
    return testing::buildPacket({.v6 = v6, .protocol = 17, .srcPort = 40000, .dstPort = 5, .payload = payload});
  };
  Bytes reserved = message(4, 96);
  reserved[2] = 1;
  Bytes laterFragment = udp(message(4, 96));
  testing::put16(laterFragment, 6, 0x2010);
  struct Case {
    const char* what;
    Bytes bytes;
    bool tunnel;
  } cases[] = {
      {"transport data", udp(message(4, 96)), true},
      {"keepalive", udp(message(4, 32)), true},
      {"initiation", udp(message(1, 148)), true},
      {"response", udp(message(2, 92)), true},
      {"cookie reply", udp(message(3, 64)), true},
      {"IPv6 transport data", udp(message(4, 1200), true), true},
      {"first IPv4 fragment of one", firstFragment(udp(message(4, 1440)), 1000), true},
      {"first IPv6 fragment of one", firstFragment(udp(message(4, 1440), true), 1000), true},
      {"later fragment", laterFragment, false},
      {"transport data shorter than a keepalive", udp(message(4, 31)), false},
      {"initiation of the wrong size", udp(message(1, 150)), false},
      {"no such message type", udp(message(5, 96)), false},
      {"reserved bytes set", udp(reserved), false},
      {"empty UDP", udp({}), false},
      {"TCP", testing::buildPacket({.protocol = 6, .payload = message(4, 96)}), false},
      {"nothing", Bytes{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(carriesTunnelDatagram(c.bytes), c.tunnel) << c.what;
}

}  // namespace
}  // namespace wg
