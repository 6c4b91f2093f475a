/*
 * Checks how TCP segments are joined into super-packets, using synthetic packets and no real
 * interface. Packets built from a SegmentSpec go through a GroCoalescer, and the planned writes
 * are copied out as a virtio header plus packet bytes. A joined write is judged by undoing it: its
 * checksum is completed and verified, then SegmentSplitter cuts it up and the pieces must equal
 * the input byte for byte. Packets that were not joined are compared directly with what went in.
 */
#include "engine/tun/gro_coalesce.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "engine/tun/tso_split.hpp"
#include "tests/unit/segment_packets.hpp"

namespace wg {
namespace {

using testing::Bytes;
using testing::SegmentSpec;

constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kUrg = 0x20, kEce = 0x40;
constexpr std::size_t kSegment = 1380;

// One planned write, with the virtio header parsed out, so packet starts at the IP header.
struct Written {
  VirtioNetHeader header;
  Bytes packet;
};

// Plans the writes for `packets` and returns what each would put on the
// interface.
std::vector<Written> coalesce(std::vector<Bytes> packets) {
  // The refs point into this function's own copies of the packets, so the caller's vectors stay as
  // they were for later comparison. The copies must live until the bytes of every write have been
  // collected below.
  std::vector<PacketRef> refs;
  for (Bytes& p : packets) refs.push_back({p.data(), p.size(), p.size()});
  GroCoalescer coalescer;
  std::vector<Written> out;
  for (const GroCoalescer::Write& write : coalescer.plan(refs)) {
    // A write is scattered: its head, which begins with the virtio header, then the pieces in
    // order. Joining them gives the byte stream the interface would receive.
    Bytes bytes(write.head.begin(), write.head.end());
    for (auto piece : write.pieces) bytes.insert(bytes.end(), piece.begin(), piece.end());
    out.push_back({VirtioNetHeader::read(bytes.data()), Bytes(bytes.begin() + VirtioNetHeader::size, bytes.end())});
  }
  return out;
}

// The consecutive segments of one flow, each as a sender would give them.
std::vector<Bytes> flow(SegmentSpec spec, std::size_t count, std::size_t lastPayload = kSegment) {
  std::vector<Bytes> segments;
  for (std::size_t i = 0; i < count; ++i) {
    spec.payload = testing::payloadOf(i + 1 == count ? lastPayload : kSegment, static_cast<std::uint8_t>(i));
    segments.push_back(testing::buildPacket(spec));
    // Advancing by the payload just built keeps the segments contiguous, and unsigned arithmetic
    // lets the number wrap. From 0xfffff000, 4096 below the wrap, three segments of 1380 cover
    // 4140 bytes, so the fourth starts at 44.
    spec.seq += static_cast<std::uint32_t>(spec.payload.size());
    ++spec.id;
  }
  return segments;
}

// What the kernel does with a written super-packet: complete its checksum
// (checked by the reference routine), then cut it the way the TUN's reader
// does. Gives the segments, or nothing when the result is not sound.
std::vector<Bytes> resegment(const Written& w) {
  Bytes completed = w.packet;
  const std::size_t field = w.header.checksumStart + w.header.checksumOffset;
  // The checksum field already holds the partial sum left for the kernel, so it is included in
  // this sum, and the complement of the total is the final checksum.
  std::uint32_t sum = testing::referenceSum(completed, w.header.checksumStart, completed.size());
  testing::put16(completed, field, ~sum & 0xffff);
  // An empty result never equals the expected segments, so a failure here or in the splitter fails
  // the caller's comparison.
  if (!testing::checksumsValid(completed)) return {};
  SegmentSplitter splitter;
  // The splitter gets the packet as written, with its checksum still partial; the completed copy
  // serves only the check above.
  Bytes packet = w.packet;
  if (!splitter.start(w.header, packet)) return {};
  std::vector<Bytes> out;
  while (splitter.pending()) {
    Bytes buffer(2000);
    PacketRef ref{buffer.data(), buffer.size(), 0};
    if (!splitter.next(ref, buffer.size())) return {};
    buffer.resize(ref.size);
    out.push_back(buffer);
  }
  return out;
}

TEST(GroCoalescer, JoinsARunThatCutsBackIntoTheSameSegments) {
  const Bytes timestamps = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
  for (const SegmentSpec& spec : {SegmentSpec{}, SegmentSpec{.v6 = true, .tcpOptions = timestamps},
                                  SegmentSpec{.tcpOptions = timestamps, .fragment = 0},
                                  SegmentSpec{.seq = 0xfffff000},  // the sequence number wraps within the run
                                  SegmentSpec{.v6 = true, .flags = kAck | kPsh}}) {
    // PSH only on the last segment, as a sender sets it.
    std::vector<Bytes> segments = flow(spec, 5, 600);
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
      // Byte 13 of the TCP header holds the flags. Clearing one invalidates the checksum, and
      // segments with bad checksums are not joined, so it has to be filled in again.
      segments[i][testing::ipHeaderLength(segments[i]) + 13] &= ~kPsh;
      testing::fillChecksums(segments[i]);
    }
    const std::vector<Written> written = coalesce(segments);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].header.gsoType, spec.v6 ? 4 : 1);
    // The size is that of the full segments, not of the 600-byte last one, which may be shorter.
    EXPECT_EQ(written[0].header.gsoSize, kSegment);
    EXPECT_EQ(resegment(written[0]), segments);
  }
}

TEST(GroCoalescer, PassesUnchangedWhatMustNotBeJoined) {
  // Each case changes the second of two segments that would join (or both).
  using Change = std::function<void(SegmentSpec& first, SegmentSpec& second)>;
  // A change runs before the second segment's sequence number and ID are advanced, so its edits
  // are offsets from a perfect continuation. For the retransmission, subtracting 1380 and then
  // adding 1380 lands on the first segment's own number.
  struct Case {
    const char* name;
    Change change;
  } cases[] = {
      {"other destination port", [](auto&, auto& b) { b.dstPort = 5202; }},
      {"other source address", [](auto&, auto& b) { b.srcLast = 3; }},
      {"SYN", [](auto&, auto& b) { b.flags |= kSyn; }},
      {"RST", [](auto&, auto& b) { b.flags |= kRst; }},
      {"URG", [](auto&, auto& b) { b.flags |= kUrg; }},
      {"FIN", [](auto&, auto& b) { b.flags |= kFin; }},
      {"ECE", [](auto&, auto& b) { b.flags |= kEce; }},
      {"first has FIN", [](auto& a, auto&) { a.flags |= kFin; }},
      {"first has PSH", [](auto& a, auto&) { a.flags |= kPsh; }},
      {"IPv4 options", [](auto& a, auto& b) { a.ipOptions = b.ipOptions = {1, 1, 1, 0}; }},
      {"IPv4 more fragments", [](auto& a, auto& b) { a.fragment = b.fragment = 0x2000; }},
      {"IPv4 fragment offset", [](auto&, auto& b) { b.fragment = 0x0010; }},
      {"other TTL", [](auto&, auto& b) { b.ttl = 63; }},
      {"other TOS", [](auto&, auto& b) { b.tos = 3; }},
      {"DF differs", [](auto&, auto& b) { b.fragment = 0; }},
      {"no DF and IDs that do not count up", [](auto& a, auto& b) { a.fragment = b.fragment = 0, b.id += 5; }},
      {"sequence gap", [](auto&, auto& b) { b.seq += 1; }},
      {"overlapping", [](auto&, auto& b) { b.seq -= 100; }},
      {"retransmission", [](auto&, auto& b) { b.seq -= kSegment; }},
      {"ACK moved", [](auto&, auto& b) { b.ack += 1; }},
      {"window moved", [](auto&, auto& b) { b.window += 1; }},
      {"TCP options differ", [](auto& a, auto& b) { a.tcpOptions = {1, 1, 1, 1}, b.tcpOptions = {1, 1, 1, 0}; }},
      {"no payload", [](auto&, auto& b) { b.payload.clear(); }},
      {"first shorter than second", [](auto& a, auto&) { a.payload.resize(600); }},
      {"second longer than first", [](auto&, auto& b) { b.payload.resize(kSegment + 1); }},
      {"UDP", [](auto& a, auto& b) { a.protocol = b.protocol = 17; }},
      {"IPv6 flow label", [](auto& a, auto& b) { a.v6 = b.v6 = true, b.flowLabel = 9; }},
      {"IPv6 hop limit", [](auto& a, auto& b) { a.v6 = b.v6 = true, b.ttl = 1; }},
      {"other family", [](auto&, auto& b) { b.v6 = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentSpec a{.payload = testing::payloadOf(kSegment)};
    SegmentSpec b = a;
    c.change(a, b);
    // Uses the first payload's size after the change: when that is cut to 600, the second still
    // follows without a gap, leaving the lengths as the obstacle.
    b.seq += static_cast<std::uint32_t>(a.payload.size());
    b.id = static_cast<std::uint16_t>(b.id + 1);
    const std::vector<Bytes> packets = {testing::buildPacket(a), testing::buildPacket(b)};
    const std::vector<Written> written = coalesce(packets);
    ASSERT_EQ(written.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      // Zero type and flags mean there is nothing to cut and no checksum to complete, so the
      // packet must already be whole.
      EXPECT_EQ(written[i].header.gsoType, 0);
      EXPECT_EQ(written[i].header.flags, 0);
      EXPECT_EQ(written[i].packet, packets[i]);
    }
  }
}

TEST(GroCoalescer, NeverJoinsSegmentsWithBadChecksums) {
  const std::vector<Bytes> good = flow({}, 2);
  for (std::size_t bad : {0, 1}) {
    for (bool ipHeader : {false, true}) {
      std::vector<Bytes> packets = good;
      // The IPv4 header checksum covers the TTL and the TCP checksum covers the payload. A single
      // flipped bit always changes such a sum.
      packets[bad][ipHeader ? 8 : packets[bad].size() - 1] ^= 1;  // TTL, or the last payload byte
      EXPECT_EQ(coalesce(packets).size(), 2u) << bad << ipHeader;
    }
  }
}

TEST(GroCoalescer, KeepsEachFlowInOrder) {
  const std::vector<Bytes> x = flow({}, 4);
  const std::vector<Bytes> y = flow({.v6 = true, .srcPort = 40001}, 2);
  // A bare 20-byte IPv4 header with protocol 1, so it belongs to no TCP flow.
  const Bytes ping = {0x45, 0, 0, 20, 0, 0, 0x40, 0, 64, 1, 0, 0, 10, 0, 0, 2, 10, 0, 0, 1};
  // Interleaved flows each become one run, written where it began; other
  // packets keep their places.
  std::vector<Written> w = coalesce({x[0], y[0], ping, x[1], y[1], x[2]});
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(resegment(w[0]), (std::vector<Bytes>{x[0], x[1], x[2]}));
  EXPECT_EQ(resegment(w[1]), (std::vector<Bytes>{y[0], y[1]}));
  EXPECT_EQ(w[2].packet, ping);

  // Out of order: a segment that does not continue the run ends it and
  // starts the next.
  w = coalesce({x[0], x[2], x[1], x[3]});
  // x[3] would continue x[2], but x[1] has ended that run by then, so nothing joins.
  ASSERT_EQ(w.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(w[i].packet, (std::vector<Bytes>{x[0], x[2], x[1], x[3]})[i]);
  w = coalesce({x[0], x[1], x[1], x[2]});
  // The repeated x[1] does not continue the first run; it starts a second one, which x[2] then
  // extends.
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(resegment(w[0]), (std::vector<Bytes>{x[0], x[1]}));
  EXPECT_EQ(resegment(w[1]), (std::vector<Bytes>{x[1], x[2]}));
}

TEST(GroCoalescer, EndsRunsAtPshAnd64KiB) {
  std::vector<Bytes> x = flow({}, 3);
  // The flags byte sits after a 20-byte IPv4 header without options. A segment with PSH may still
  // join the run before it, but nothing may follow it there.
  x[1][20 + 13] |= kPsh;
  testing::fillChecksums(x[1]);
  std::vector<Written> w = coalesce(x);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(resegment(w[0]), (std::vector<Bytes>{x[0], x[1]}));
  EXPECT_EQ(w[1].packet, x[2]);

  const std::vector<Bytes> many = flow({}, 60);
  w = coalesce(many);
  // With 40 bytes of headers, 47 segments make 64900 bytes and a 48th would make 66280, so the
  // other 13 go into a second run.
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].packet.size(), 40 + 47 * kSegment);  // the most that fits in 65535 bytes
  std::vector<Bytes> all = resegment(w[0]);
  const std::vector<Bytes> rest = resegment(w[1]);
  all.insert(all.end(), rest.begin(), rest.end());
  EXPECT_EQ(all, many);
}

}  // namespace
}  // namespace wg
