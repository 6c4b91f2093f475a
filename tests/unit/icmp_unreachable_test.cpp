/*
 * Checks the ICMP and ICMPv6 unreachable answers built for undeliverable packets, and the limiter
 * that decides how often one may be sent. A packet is built from a spec, sometimes altered by a
 * byte or two, and handed to the builder, whose returned size is compared first; zero means that
 * no answer is due. A nonzero answer is then taken apart at raw byte offsets, with checksums
 * verified by separate reference helpers. The limiter is tested on its own with made-up times, so
 * no test sleeps.
 */
#include "engine/icmp_unreachable.hpp"

#include <gtest/gtest.h>

#include "tests/unit/segment_packets.hpp"

namespace wg {
namespace {

using testing::Bytes;
using testing::buildPacket;
using testing::SegmentSpec;

// A packet of `protocol` whose first transport bytes are `typeAndCode` (an
// ICMP type and code for ICMP and ICMPv6), with `payload` bytes after an
// 8-byte transport header.
Bytes packetOf(bool v6, std::uint8_t protocol, std::uint16_t typeAndCode = 40000, std::size_t payload = 100) {
  SegmentSpec spec;
  spec.v6 = v6;
  spec.protocol = protocol;
  // The source port fills the first two transport bytes, which is where ICMP keeps its type and
  // code: 0x0301 gives type 3, code 1.
  spec.srcPort = typeAndCode;
  spec.payload = testing::payloadOf(payload, 0x31);
  return buildPacket(spec);
}

// Works on its own copy, so one base packet serves many cases, and calls can be nested to change
// two bytes. Only the given byte changes; no checksum is recomputed. Addresses start at byte 12
// (source) and 16 (destination) in IPv4, at 8 and 24 in IPv6.
Bytes withAddressByte(Bytes packet, std::size_t at, std::uint8_t value) {
  packet[at] = value;
  return packet;
}

// Each packet, and how large its answer is (0: none). IPv4 answers quote as
// much as fits in 576 bytes, IPv6 ones in 1280.
TEST(IcmpUnreachable, AnswersWhatTheKernelAnswersAndNothingElse) {
  const Bytes udp4 = packetOf(false, 17);
  const Bytes udp6 = packetOf(true, 17);
  Bytes laterFragment = udp4;
  // Bytes 6 and 7 hold the flags and the fragment offset in units of 8 bytes, so 0x0010 puts this
  // fragment 128 bytes into its datagram, with no transport header of its own.
  testing::put16(laterFragment, 6, 0x0010);
  struct Case {
    const char* what;
    Bytes packet;
    std::size_t answer;
  } cases[] = {
      {"IPv4 UDP", udp4, 28 + udp4.size()},
      {"IPv4 too large to quote whole", packetOf(false, 17, 40000, 1400), 576},
      {"IPv4 echo request", packetOf(false, 1, 0x0800), 28 + udp4.size()},
      {"IPv4 destination unreachable", packetOf(false, 1, 0x0301), 0},
      {"IPv4 time exceeded", packetOf(false, 1, 0x0b00), 0},
      {"IPv4 later fragment", laterFragment, 0},
      {"IPv4 to multicast", withAddressByte(udp4, 16, 224), 0},
      {"IPv4 to broadcast", withAddressByte(withAddressByte(udp4, 16, 255), 19, 255), 0},
      {"IPv4 from 0.x", withAddressByte(udp4, 12, 0), 0},
      {"IPv6 UDP", udp6, 48 + udp6.size()},
      {"IPv6 too large to quote whole", packetOf(true, 17, 40000, 1400), 1280},
      {"IPv6 echo request", packetOf(true, 58, 0x8000), 48 + udp6.size()},
      {"IPv6 destination unreachable", packetOf(true, 58, 0x0103), 0},
      {"IPv6 packet too big", packetOf(true, 58, 0x0200), 0},
      {"IPv6 to multicast", withAddressByte(udp6, 24, 0xff), 0},
      {"IPv6 from ::", withAddressByte(withAddressByte(udp6, 8, 0), 23, 0), 0},
      {"not IP", withAddressByte(udp4, 0, 0x55), 0},
      {"IPv4 header cut short", Bytes(udp4.begin(), udp4.begin() + 19), 0},
  };
  for (const Case& c : cases) {
    Bytes out(ICMP_UNREACHABLE_MAX_SIZE);
    const std::size_t size = buildUnreachable(c.packet, out);
    ASSERT_EQ(size, c.answer) << c.what;
    if (size == 0) continue;
    // Cut to the real length, because the quote comparison below runs to the end of the buffer.
    out.resize(size);
    const bool v6 = c.packet[0] >> 4 == 6;
    const std::size_t header = v6 ? 40 : 20;
    if (v6) {
      EXPECT_EQ(out[0] >> 4, 6) << c.what;
      // The IPv6 length field leaves out the 40-byte header, while the IPv4 total length includes
      // its 20.
      EXPECT_EQ(testing::be16(out, 4), size - 40) << c.what;
      EXPECT_EQ(out[6], 58) << c.what;
      // The answer goes back to the sender, so its source is the packet's destination and the
      // other way round.
      EXPECT_EQ(Bytes(out.begin() + 8, out.begin() + 24), Bytes(c.packet.begin() + 24, c.packet.begin() + 40)) << c.what;
      EXPECT_EQ(Bytes(out.begin() + 24, out.begin() + 40), Bytes(c.packet.begin() + 8, c.packet.begin() + 24)) << c.what;
      EXPECT_EQ(out[40], 1) << c.what;  // destination unreachable
      EXPECT_EQ(out[41], 3) << c.what;  // address unreachable
      // Summed with the checksum field included, intact data folds to 0xffff. ICMPv6 also covers a
      // pseudo-header of the addresses, which ICMP for IPv4 does not.
      EXPECT_EQ(testing::referenceSum(out, 40, size, testing::referencePseudoSum(out)), 0xffff) << c.what;
    } else {
      EXPECT_EQ(out[0], 0x45) << c.what;
      EXPECT_EQ(testing::be16(out, 2), size) << c.what;
      EXPECT_EQ(out[9], 1) << c.what;
      EXPECT_EQ(testing::referenceSum(out, 0, 20), 0xffff) << "IPv4 header checksum: " << c.what;
      EXPECT_EQ(Bytes(out.begin() + 12, out.begin() + 16), Bytes(c.packet.begin() + 16, c.packet.begin() + 20)) << c.what;
      EXPECT_EQ(Bytes(out.begin() + 16, out.begin() + 20), Bytes(c.packet.begin() + 12, c.packet.begin() + 16)) << c.what;
      EXPECT_EQ(out[20], 3) << c.what;  // destination unreachable
      EXPECT_EQ(out[21], 1) << c.what;  // host unreachable
      EXPECT_EQ(testing::referenceSum(out, 20, size), 0xffff) << "ICMP checksum: " << c.what;
    }
    EXPECT_GT(out[v6 ? 7 : 8], 0) << "hop limit: " << c.what;
    // The unused word is zero, then the packet itself from its first byte.
    EXPECT_EQ(testing::be32(out, header + 4), 0u) << c.what;
    // What remains after the IP header and 8 ICMP bytes: a 576-byte IPv4 answer quotes 548 bytes,
    // a 1280-byte IPv6 one 1232.
    const std::size_t quoted = size - header - 8;
    EXPECT_EQ(Bytes(out.begin() + header + 8, out.end()), Bytes(c.packet.begin(), c.packet.begin() + quoted)) << c.what;
  }
}

TEST(IcmpUnreachable, RateLimitAllowsABurstThenTheRate) {
  // Ten a second with a burst of three, so one more is earned every 100 ms. With the burst spent,
  // 50 ms earns half of one, 150 ms one and a half; admitting that leaves a half, and 160 ms is
  // still short at 0.6.
  UnreachableRateLimit limit(10, 3);
  const TimePoint start{std::chrono::seconds(100)};
  int admitted = 0;
  for (int i = 0; i < 10; ++i) admitted += limit.admit(start);
  EXPECT_EQ(admitted, 3);
  EXPECT_FALSE(limit.admit(start + std::chrono::milliseconds(50)));
  EXPECT_TRUE(limit.admit(start + std::chrono::milliseconds(150)));
  EXPECT_FALSE(limit.admit(start + std::chrono::milliseconds(160)));
  admitted = 0;
  for (int i = 0; i < 10; ++i) admitted += limit.admit(start + std::chrono::seconds(60));
  EXPECT_EQ(admitted, 3) << "a long pause refills no more than the burst";
}

}  // namespace
}  // namespace wg
