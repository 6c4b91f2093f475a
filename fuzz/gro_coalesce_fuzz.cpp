// Arbitrary packets through GRO coalescing, as the tunnel delivers them to
// an offloading TUN. Input: a mode byte, then packets split at each
// 0xff 0x00 0xff separator. Mode bit 0 sets each packet's IP length, IPv4
// header checksum and TCP checksum to what its bytes need, so that the
// fuzzer spends its time on joining rather than on those checks.
//
// Nothing may be read out of bounds (each packet is an allocation of its
// exact size), and the plan must be sound: every packet in exactly one write,
// writes in the order of their first packets, a lone packet unchanged behind
// an empty virtio-net header, and a joined run a well-formed super-packet
// that the TSO splitter cuts back into the very segments it was joined from
// (but for checksum fields, checked for validity, the urgent pointer, and
// the IPv4 ID when the segments said not to fragment).
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/tun/gro_coalesce.hpp"
#include "engine/tun/tso_split.hpp"
#include "fuzz/fuzz_input.hpp"
#include "fuzz/expect.hpp"
#include "fuzz/packet_oracle.hpp"

namespace {

using fuzz::expect;

struct Packet {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size;
};

// Makes a TCP packet's length fields and checksums agree with its bytes.
void fix(Packet& packet) {
  std::uint8_t* ip = packet.bytes.get();
  const std::size_t size = packet.size;
  std::size_t ipHeader;
  if (size >= wg::IPV4_HEADER_SIZE && ip[0] >> 4 == 4) {
    ipHeader = std::size_t(ip[0] & 0xf) * 4;
    if (ipHeader < wg::IPV4_HEADER_SIZE || ipHeader > size) return;
  } else if (size >= wg::IPV6_HEADER_SIZE && ip[0] >> 4 == 6) {
    ipHeader = wg::IPV6_HEADER_SIZE;
  } else {
    return;
  }
  if (size > 65535 || size - ipHeader < wg::TCP_HEADER_SIZE) return;
  wg::setIpLength(ip, ipHeader, size);
  std::uint8_t* tcp = ip + ipHeader;
  wg::store16(tcp + wg::TCP_CHECKSUM_OFFSET, 0);
  const std::size_t length = size - ipHeader;
  wg::store16(tcp + wg::TCP_CHECKSUM_OFFSET,
              wg::checksumValue(wg::checksumAdd(std::span(tcp, length),
                                                wg::pseudoHeaderSum(ip, wg::IP_PROTOCOL_TCP, length))));
}

std::vector<Packet> packetsOf(const std::uint8_t* data, std::size_t size, bool fixUp) {
  std::vector<Packet> packets;
  for (const auto& part : fuzz::splitAtSeparators(data, size)) {
    Packet& packet = packets.emplace_back(Packet{std::make_unique<std::uint8_t[]>(part.size()), part.size()});
    std::copy(part.begin(), part.end(), packet.bytes.get());
    if (fixUp) fix(packet);
  }
  return packets;
}

// The packet that `piece` lies in.
std::size_t owner(const std::vector<wg::PacketRef>& refs, std::span<const std::uint8_t> piece) {
  for (std::size_t i = 0; i < refs.size(); ++i) {
    if (piece.data() >= refs[i].data && piece.data() + piece.size() <= refs[i].data + refs[i].size) return i;
  }
  expect(false, "a piece lies in one of the packets");
  return 0;
}

// Cuts a joined write back into segments and compares them with the packets
// it was joined from.
void checkJoined(const wg::GroCoalescer::Write& write, const std::vector<wg::PacketRef>& refs,
                 const std::vector<std::size_t>& members) {
  const wg::VirtioNetHeader header = wg::VirtioNetHeader::read(write.head.data());
  const std::size_t headers = write.head.size() - wg::VirtioNetHeader::size;
  expect(header.headerLength == headers && header.gsoSize == write.pieces[0].size() &&
             (header.flags & wg::VirtioNetHeader::needsChecksum),
         "a joined write's virtio-net header describes it");
  expect(members.size() <= wg::GroCoalescer::maxSegments, "a run has at most maxSegments segments");
  std::vector<std::uint8_t> super(write.head.begin() + wg::VirtioNetHeader::size, write.head.end());
  for (auto piece : write.pieces) super.insert(super.end(), piece.begin(), piece.end());
  expect(super.size() <= 65535 && fuzz::ipLengthField(super.data()) == super.size(),
         "a joined run's IP length is its size, at most 64 KiB");

  wg::SegmentSplitter splitter;
  expect(splitter.start(header, super), "the splitter takes a joined run");
  const bool v4 = super[0] >> 4 == 4;
  const std::size_t ipHeader = header.checksumStart;
  const bool dontFragment = v4 && (super[wg::IPV4_FRAGMENT] & 0x40);
  for (std::size_t member : members) {
    std::vector<std::uint8_t> segment(65535);
    wg::PacketRef ref{segment.data(), segment.size(), 0};
    expect(splitter.next(ref, segment.size()), "a joined run gives back each segment");
    const wg::PacketRef& original = refs[member];
    expect(ref.size == original.size, "a segment comes back at its size");
    expect(!v4 || wg::ipv4HeaderChecksumValid(ref.data, ipHeader), "a segment's IPv4 checksum verifies");
    expect(fuzz::transportChecksumValid(ref.data, ipHeader, wg::IP_PROTOCOL_TCP, ref.size - ipHeader),
           "a segment's TCP checksum verifies");
    for (std::size_t i = 0; i < ref.size; ++i) {
      const bool ipChecksum = v4 && (i == wg::IPV4_CHECKSUM || i == wg::IPV4_CHECKSUM + 1);
      const bool ipId = dontFragment && (i == wg::IPV4_ID || i == wg::IPV4_ID + 1);
      const std::size_t tcpChecksum = ipHeader + wg::TCP_CHECKSUM_OFFSET;
      // Joined segments never carry URG, so their urgent pointers mean nothing.
      const std::size_t urgent = ipHeader + wg::TCP_URGENT;
      if (ipChecksum || ipId || i == tcpChecksum || i == tcpChecksum + 1 || i == urgent || i == urgent + 1) continue;
      expect(ref.data[i] == original.data[i], "a segment comes back as it was joined");
    }
  }
  expect(!splitter.pending(), "a joined run holds no more than its segments");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::vector<Packet> packets = packetsOf(data + 1, size - 1, data[0] & 1);
  std::vector<wg::PacketRef> refs;
  std::vector<std::vector<std::uint8_t>> before;
  for (Packet& p : packets) {
    refs.push_back({p.bytes.get(), p.size, p.size});
    before.emplace_back(p.bytes.get(), p.bytes.get() + p.size);
  }

  wg::GroCoalescer coalescer;
  std::vector<int> written(refs.size(), 0);
  std::size_t lastFirst = 0;
  bool anyWrite = false;
  for (const wg::GroCoalescer::Write& write : coalescer.plan(refs)) {
    expect(write.head.size() >= wg::VirtioNetHeader::size && !write.pieces.empty(), "a write has a head and pieces");
    std::vector<std::size_t> members;
    for (auto piece : write.pieces) members.push_back(owner(refs, piece));
    for (std::size_t i = 0; i < members.size(); ++i) {
      expect(++written[members[i]] == 1, "a packet is written once");
      expect(i == 0 || members[i] > members[i - 1], "a run keeps its packets' order");
    }
    expect(!anyWrite || members[0] > lastFirst, "writes keep the order of their first packets");
    anyWrite = true;
    lastFirst = members[0];
    if (members.size() == 1) {
      const wg::VirtioNetHeader header = wg::VirtioNetHeader::read(write.head.data());
      expect(write.head.size() == wg::VirtioNetHeader::size && header.flags == 0 &&
                 header.gsoType == wg::VirtioNetHeader::gsoNone,
             "a lone packet goes behind an empty virtio-net header");
      expect(write.pieces[0].data() == refs[members[0]].data && write.pieces[0].size() == refs[members[0]].size,
             "a lone packet is written whole");
    } else {
      checkJoined(write, refs, members);
    }
  }
  for (std::size_t i = 0; i < refs.size(); ++i) {
    expect(written[i] == 1, "every packet is written");
    expect(std::equal(before[i].begin(), before[i].end(), refs[i].data), "planning leaves the packets alone");
  }
  return 0;
}
