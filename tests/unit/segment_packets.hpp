// TCP/UDP packets for the segmentation and coalescing tests, built and
// checked with a byte-at-a-time checksum that shares nothing with the
// engine's.
#pragma once

#include <cstdint>
#include <vector>

namespace wg::testing {

using Bytes = std::vector<std::uint8_t>;

// Describes one packet for buildPacket. The defaults give a TCP ACK over IPv4 without options or
// payload, so a test names just the fields it cares about. With v6 set, ipOptions, id and fragment
// are ignored; with UDP, so are the TCP fields.
struct SegmentSpec {
  bool v6 = false;
  std::uint8_t protocol = 6;  // TCP; 17 for UDP
  Bytes ipOptions{};           // IPv4 only, a multiple of 4 bytes
  Bytes tcpOptions{};          // a multiple of 4 bytes
  std::uint8_t tos = 0;       // IPv4 TOS or IPv6 traffic class
  std::uint8_t ttl = 64;
  std::uint16_t id = 0x1234;
  std::uint16_t fragment = 0x4000;  // DF
  std::uint32_t flowLabel = 0;
  std::uint8_t srcLast = 2;  // last byte of the source address
  std::uint16_t srcPort = 40000;
  std::uint16_t dstPort = 5201;
  std::uint32_t seq = 1000;
  std::uint32_t ack = 77;
  std::uint8_t flags = 0x10;  // ACK
  std::uint16_t window = 502;
  std::uint16_t urgent = 0;
  Bytes payload{};
};

inline Bytes payloadOf(std::size_t size, std::uint8_t seed = 0) {
  Bytes b(size);
  // i * 7 alone repeats every 256 bytes. Adding i >> 8 shifts each further block by one, so byte 0
  // is seed and byte 256 is seed + 1, and a block copied from the wrong place shows up.
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed + (i >> 8));
  return b;
}

inline std::uint16_t be16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }
inline std::uint32_t be32(const Bytes& b, std::size_t at) { return std::uint32_t(be16(b, at)) << 16 | be16(b, at + 2); }
inline void put16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
inline void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, v >> 16);
  put16(b, at + 2, v & 0xffff);
}

// One's complement sum, one byte at a time.
inline std::uint32_t referenceSum(const Bytes& b, std::size_t from, std::size_t to, std::uint32_t sum = 0) {
  // Parity counts from `from`, not from the start of the buffer, and an odd last byte counts as a
  // high byte padded with zero: 01 02 03 gives 0x0102 + 0x0300 = 0x0402.
  for (std::size_t i = from; i < to; ++i) sum += (i - from) % 2 == 0 ? std::uint32_t(b[i]) << 8 : b[i];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum;
}

inline std::size_t ipHeaderLength(const Bytes& p) { return p[0] >> 4 == 4 ? std::size_t(p[0] & 0xf) * 4 : 40; }
inline std::uint8_t protocolOf(const Bytes& p) { return p[0] >> 4 == 4 ? p[9] : p[6]; }

// Sums the addresses (bytes 12 to 19 in IPv4, 8 to 39 in IPv6), the protocol and the transport
// length. The length comes from the size of the buffer, not from the header's length field, so the
// packet must be complete by then.
inline std::uint32_t referencePseudoSum(const Bytes& p) {
  const bool v4 = p[0] >> 4 == 4;
  const std::size_t length = p.size() - ipHeaderLength(p);
  std::uint32_t sum = v4 ? referenceSum(p, 12, 20) : referenceSum(p, 8, 40);
  sum += protocolOf(p) + (length & 0xffff) + (length >> 16);
  return sum;
}

inline std::size_t checksumAt(const Bytes& p) { return ipHeaderLength(p) + (protocolOf(p) == 6 ? 16 : 6); }

// True when the IPv4 header checksum and the TCP/UDP checksum are right.
inline bool checksumsValid(const Bytes& p) {
  if (p[0] >> 4 == 4 && referenceSum(p, 0, ipHeaderLength(p)) != 0xffff) return false;
  // The stored checksum is the complement of the sum of everything else, so a sum that includes it
  // folds to 0xffff when it is right.
  return referenceSum(p, ipHeaderLength(p), p.size(), referencePseudoSum(p)) == 0xffff;
}

// Has to run after the last change to the packet. Both checksum fields lie inside the range they
// cover, so each is zeroed before its sum is taken.
inline void fillChecksums(Bytes& p) {
  if (p[0] >> 4 == 4) {
    put16(p, 10, 0);
    put16(p, 10, ~referenceSum(p, 0, ipHeaderLength(p)) & 0xffff);
  }
  put16(p, checksumAt(p), 0);
  std::uint32_t value = ~referenceSum(p, ipHeaderLength(p), p.size(), referencePseudoSum(p)) & 0xffff;
  // In UDP a stored zero means that there is no checksum, so 0xffff is written in its place. Both
  // are zero in one's complement, so checksumsValid still holds.
  put16(p, checksumAt(p), value ? value : 0xffff);
}

inline Bytes buildPacket(const SegmentSpec& s) {
  Bytes p;
  const bool tcp = s.protocol == 6;
  const std::size_t transport = tcp ? 20 + s.tcpOptions.size() : 8;
  if (s.v6) {
    p.assign(40, 0);
    // Version 6 fills the top four bits, the traffic class starts at bit 20, and the flow label is
    // cut to its 20 bits so that it cannot run into them.
    put32(p, 0, 0x60000000u | std::uint32_t(s.tos) << 20 | (s.flowLabel & 0xfffff));
    put16(p, 4, static_cast<std::uint32_t>(transport + s.payload.size()));
    p[6] = s.protocol;
    p[7] = s.ttl;
    p[8] = 0xfd;
    p[23] = s.srcLast;
    p[24] = 0xfd;
    p[39] = 1;
  } else {
    const std::size_t header = 20 + s.ipOptions.size();
    p.assign(20, 0);
    // The header length is stored in 4-byte words, hence the rule that options come in multiples
    // of 4: with 4 bytes of options the header is 24 bytes and this byte is 0x46.
    p[0] = static_cast<std::uint8_t>(0x40 | header / 4);
    p[1] = s.tos;
    put16(p, 2, static_cast<std::uint32_t>(header + transport + s.payload.size()));
    put16(p, 4, s.id);
    put16(p, 6, s.fragment);
    p[8] = s.ttl;
    p[9] = s.protocol;
    p[12] = 10, p[15] = s.srcLast;
    p[16] = 10, p[19] = 1;
    p.insert(p.end(), s.ipOptions.begin(), s.ipOptions.end());
  }
  const std::size_t at = p.size();
  p.resize(at + (tcp ? 20 : 8), 0);
  put16(p, at, s.srcPort);
  put16(p, at + 2, s.dstPort);
  if (tcp) {
    put32(p, at + 4, s.seq);
    put32(p, at + 8, s.ack);
    // The data offset sits in the upper four bits, again in 4-byte words: 12 bytes of options make
    // 32 bytes, 8 words, 0x80.
    p[at + 12] = static_cast<std::uint8_t>(transport / 4 << 4);
    p[at + 13] = s.flags;
    put16(p, at + 14, s.window);
    put16(p, at + 18, s.urgent);
    p.insert(p.end(), s.tcpOptions.begin(), s.tcpOptions.end());
  } else {
    put16(p, at + 4, static_cast<std::uint32_t>(transport + s.payload.size()));
  }
  p.insert(p.end(), s.payload.begin(), s.payload.end());
  fillChecksums(p);
  return p;
}

// A virtio-net header as the kernel lays it out (host byte order, x86 and
// arm alike little-endian here).
inline Bytes virtioHeader(std::uint8_t flags, std::uint8_t gsoType, std::uint16_t headerLength, std::uint16_t gsoSize,
                          std::uint16_t checksumStart, std::uint16_t checksumOffset) {
  Bytes h(10);
  h[0] = flags;
  h[1] = gsoType;
  // Writes the low byte first, unlike put16: a gsoSize of 1400 (0x0578) becomes 78 05.
  for (auto [at, v] : {std::pair{2, headerLength}, {4, gsoSize}, {6, checksumStart}, {8, checksumOffset}}) {
    h[at] = static_cast<std::uint8_t>(v);
    h[at + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  return h;
}

}  // namespace wg::testing
