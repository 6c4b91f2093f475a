#include "engine/tun/tso_split.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/unit/segment_packets.hpp"

namespace wg {
namespace {

using testing::Bytes;
using testing::SegmentSpec;

constexpr std::uint8_t kNeedsCsum = 1;
constexpr std::uint8_t kFin = 0x01, kPsh = 0x08, kAck = 0x10, kUrg = 0x20, kCwr = 0x80;

// Cuts `packet` behind `header` with packets of at most `mtu` bytes.
std::vector<Bytes> split(const Bytes& header, Bytes packet, std::size_t mtu, bool* accepted = nullptr) {
  // `packet` is a copy, so the caller's original stays intact for comparison whatever the splitter
  // does to its buffer. `accepted` receives the result of start, which tells a refused packet from
  // one that was accepted but yielded no segments.
  SegmentSplitter splitter;
  const bool ok = splitter.start(VirtioNetHeader::read(header.data()), packet);
  if (accepted) *accepted = ok;
  std::vector<Bytes> out;
  while (splitter.pending()) {
    Bytes buffer(65535);
    PacketRef ref{buffer.data(), buffer.size(), 0};
    // A failed next ends the loop; pending() might stay true, and the loop would then never
    // finish.
    if (!splitter.next(ref, mtu)) break;
    buffer.resize(ref.size);
    out.push_back(std::move(buffer));
  }
  return out;
}

// The packet as the kernel hands it over: the transport checksum holds only
// the pseudo-header's sum, to be completed.
Bytes partial(Bytes packet) {
  testing::put16(packet, testing::checksumAt(packet), testing::referencePseudoSum(packet));
  return packet;
}

Bytes gsoHeader(const Bytes& packet, std::uint16_t gsoSize) {
  const bool tcp = testing::protocolOf(packet) == 6;
  const std::size_t ip = testing::ipHeaderLength(packet);
  // The TCP header length is read from the packet's data offset, in 4-byte words, so that options
  // are counted: 8 words give 32 bytes.
  const std::size_t transport = tcp ? std::size_t(packet[ip + 12] >> 4) * 4 : 8;
  // The virtio segmentation types: 1 is TCP over IPv4, 4 is TCP over IPv6, and 5 is UDP cut into
  // datagrams, for both IP versions.
  const std::uint8_t type = !tcp ? 5 : packet[0] >> 4 == 4 ? 1 : 4;
  return testing::virtioHeader(kNeedsCsum, type, static_cast<std::uint16_t>(ip + transport), gsoSize,
                               static_cast<std::uint16_t>(ip), tcp ? 16 : 6);
}

TEST(SegmentSplitter, CutsSuperPacketsIntoSegmentsWithTheirOwnHeaders) {
  const Bytes timestamps = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
  struct Case {
    const char* name;
    SegmentSpec spec;
    std::size_t payload;
    std::uint16_t gsoSize;
    std::size_t mtu;
  } cases[] = {
      {"v4, short last", {}, 4000, 1380, 1420},
      {"v6, exact multiple", {.v6 = true}, 3 * 1360, 1360, 1420},
      {"v4 IP and TCP options", {.ipOptions = {1, 1, 1, 0}, .tcpOptions = timestamps}, 5000, 1356, 1420},
      {"v6 TCP options, PSH FIN CWR", {.v6 = true, .tcpOptions = timestamps, .flags = kAck | kPsh | kFin | kCwr}, 3000, 1348, 1420},
      {"MTU below the kernel's segments", {.flags = kAck | kPsh}, 5000, 1400, 1000},
      {"urgent data in the second segment", {.flags = kAck | kUrg, .urgent = 1500}, 4000, 1000, 1420},
      {"one segment only", {.flags = kAck | kPsh}, 700, 1380, 1420},
      {"sequence wraps", {.seq = 0xfffff000}, 8000, 1380, 1420},
      {"UDP over v4", {.protocol = 17}, 4000, 1392, 1420},
      {"UDP over v6", {.v6 = true, .protocol = 17}, 2500, 1372, 1420},
      {"UDP datagrams larger than the MTU stay whole", {.protocol = 17}, 3000, 1392, 1000},
      {"near 64 KiB", {}, 65535 - 40, 1380, 1420},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentSpec spec = c.spec;
    spec.payload = testing::payloadOf(c.payload);
    const Bytes original = testing::buildPacket(spec);
    const std::size_t ip = testing::ipHeaderLength(original);
    const bool tcp = spec.protocol == 6;
    const std::size_t headers = ip + (tcp ? 20 + spec.tcpOptions.size() : 8);
    // TCP is a byte stream and may be cut finer than the kernel asked: with an MTU of 1000 and 40
    // bytes of headers the step is 960, not 1400. For UDP each piece is a datagram of its own, so
    // its size must stay as given even when it exceeds the MTU.
    const std::size_t step = tcp ? std::min<std::size_t>(c.gsoSize, c.mtu - headers) : c.gsoSize;

    const std::vector<Bytes> segments = split(gsoHeader(original, c.gsoSize), partial(original), c.mtu);
    // Rounds up: 4000 bytes in steps of 1380 make 3 segments, the last with 1240 bytes. An exact
    // multiple must not produce an empty extra one.
    ASSERT_EQ(segments.size(), (c.payload + step - 1) / step);
    Bytes joined;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      SCOPED_TRACE(i);
      const Bytes& s = segments[i];
      const bool first = i == 0, last = i + 1 == segments.size();
      if (tcp) {
        ASSERT_LE(s.size(), c.mtu);
      }
      ASSERT_EQ(s.size(), headers + (last ? c.payload - step * i : step));
      EXPECT_TRUE(testing::checksumsValid(s));
      joined.insert(joined.end(), s.begin() + headers, s.end());
      if (spec.v6) {
        EXPECT_EQ(testing::be16(s, 4), s.size() - 40);
      } else {
        EXPECT_EQ(testing::be16(s, 2), s.size());
        // Each segment is an IPv4 packet of its own, so the id counts up from the original's,
        // 0x1234, 0x1235 and so on, modulo 16 bits.
        EXPECT_EQ(testing::be16(s, 4), static_cast<std::uint16_t>(spec.id + i));
        EXPECT_TRUE(std::equal(s.begin() + 20, s.begin() + ip, original.begin() + 20)) << "IP options";
      }
      if (!tcp) {
        EXPECT_EQ(testing::be16(s, ip + 4), s.size() - ip);
        continue;
      }
      // The cast makes the expected number wrap as TCP's does: in the case that starts at
      // 0xfffff000, the fourth segment is 4140 bytes further on and has sequence number 0x2c.
      EXPECT_EQ(testing::be32(s, ip + 4), static_cast<std::uint32_t>(spec.seq + step * i));
      EXPECT_EQ(testing::be32(s, ip + 8), spec.ack);
      EXPECT_TRUE(std::equal(s.begin() + ip + 20, s.begin() + headers, original.begin() + ip + 20)) << "TCP options";
      std::uint8_t flags = spec.flags;
      // FIN and PSH refer to the end of the data, so they belong on the last segment alone, while
      // CWR is a single signal and stays on the first.
      if (!last) flags &= ~(kFin | kPsh);
      if (!first) flags &= ~kCwr;
      const std::size_t offset = step * i;
      // The urgent pointer counts from the segment's own sequence number. With 1500 urgent bytes
      // and steps of 1000, the first segment says 1500 and the second 500; from the third on the
      // urgent data is past, so the flag and the pointer are both cleared.
      if (spec.urgent <= offset) flags &= ~kUrg;
      EXPECT_EQ(s[ip + 13], flags);
      EXPECT_EQ(testing::be16(s, ip + 18), flags & kUrg ? spec.urgent - offset : 0);
    }
    EXPECT_EQ(joined, spec.payload);
  }
}

TEST(SegmentSplitter, CompletesTheChecksumOfASinglePacket) {
  for (const SegmentSpec& spec : {SegmentSpec{.payload = testing::payloadOf(333)},
                                  SegmentSpec{.v6 = true, .protocol = 17, .payload = testing::payloadOf(100)}}) {
    const Bytes original = testing::buildPacket(spec);
    const std::size_t ip = testing::ipHeaderLength(original);
    const Bytes header =
        testing::virtioHeader(kNeedsCsum, 0, 0, 0, static_cast<std::uint16_t>(ip), spec.protocol == 6 ? 16 : 6);
    // The comparison is byte for byte: completing the checksum must restore the packet that was
    // built, with nothing else changed.
    EXPECT_EQ(split(header, partial(original), 1420), std::vector<Bytes>{original});
    // Nothing to complete: the packet passes as it is, even a bad checksum.
    Bytes bad = original;
    bad.at(bad.size() - 1) ^= 1;  // at(): GCC cannot see the packet is never empty
    EXPECT_EQ(split(testing::virtioHeader(0, 0, 0, 0, 0, 0), bad, 1420), std::vector<Bytes>{bad});
  }
}

TEST(SegmentSplitter, DropsWhatItCannotCut) {
  const Bytes v4 = testing::buildPacket({.payload = testing::payloadOf(3000)});
  const Bytes v6 = testing::buildPacket({.v6 = true, .payload = testing::payloadOf(3000)});
  Bytes truncated = v4;
  // The IP header still claims 3040 bytes.
  truncated.resize(2000);
  Bytes tcpMarkedUdp = v4;
  tcpMarkedUdp[9] = 17;
  Bytes shortIpHeader = v4;
  // Version 4 with a header length of 4 words, 16 bytes, which is below the IPv4 minimum of 20.
  // The virtio header in its case uses 16 as well, so the two agree and the length itself has to
  // be what is refused.
  shortIpHeader[0] = 0x44;
  struct Case {
    const char* name;
    Bytes header;
    Bytes packet;
  } cases[] = {
      {"IPv6 packet as TCPv4", gsoHeader(v4, 1000), v6},
      {"IPv4 packet as TCPv6", gsoHeader(v6, 1000), v4},
      {"segments without a checksum to complete", testing::virtioHeader(0, 1, 40, 1000, 20, 16), v4},
      {"UDP fragmentation offload", testing::virtioHeader(kNeedsCsum, 3, 28, 1000, 20, 6), v4},
      {"gso size zero", testing::virtioHeader(kNeedsCsum, 1, 40, 0, 20, 16), v4},
      {"shorter than its IP length", gsoHeader(v4, 1000), truncated},
      {"transport header not where the checksum starts", testing::virtioHeader(kNeedsCsum, 1, 40, 1000, 24, 16), v4},
      {"protocol differs from the segmentation type", gsoHeader(v4, 1000), tcpMarkedUdp},
      {"checksum field past the end", testing::virtioHeader(kNeedsCsum, 0, 0, 0, 20, 4000), v4},
      {"not IP", gsoHeader(v4, 1000), Bytes(100, 0)},
      {"IPv4 header length below 5", testing::virtioHeader(kNeedsCsum, 1, 36, 1000, 16, 16), shortIpHeader},
  };
  for (const Case& c : cases) {
    // Starts as true, so that the check below passes just when start itself has reported false.
    bool accepted = true;
    EXPECT_TRUE(split(c.header, c.packet, 1420, &accepted).empty()) << c.name;
    EXPECT_FALSE(accepted) << c.name;
  }
  // Headers that leave no room for payload within the MTU.
  bool accepted = false;
  // The headers alone take 20 + 20 = 40 bytes, the whole MTU. start accepts the packet, since it
  // is not told the MTU; it is next that yields nothing.
  EXPECT_TRUE(split(gsoHeader(v4, 1000), v4, 40, &accepted).empty());
  EXPECT_TRUE(accepted);
}

}  // namespace
}  // namespace wg
