// Arbitrary super-packets through the TSO splitter, as an offloading TUN
// hands them over. Input: the 10-byte virtio-net header, the size limit per
// segment and the output buffer's capacity (2 bytes each, little-endian), a
// mode byte, then the packet. Mode bit 0 sets the packet's IP length field
// to its size first, so that the fuzzer spends its time past that check.
//
// Nothing may be read or written out of bounds (the packet and every output
// buffer are allocations of their exact size), and every emitted packet must
// be well formed: within its limits, its IP length field equal to its size,
// a valid IPv4 header checksum, a valid transport checksum, payload cut in
// order and in gsoSize pieces, TCP sequence numbers following it.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/tun/tso_split.hpp"
#include "fuzz/expect.hpp"
#include "fuzz/packet_oracle.hpp"

namespace {

using fuzz::expect;
using wg::load16;
using wg::load32;

constexpr std::size_t prefixSize = wg::VirtioNetHeader::size + 5;

// The headers that start every segment, as the splitter should find them
// (0 when the input is no segmentable packet).
std::size_t headersOf(const wg::VirtioNetHeader& header, const std::uint8_t* ip, std::size_t size) {
  const std::size_t ipHeader = header.checksumStart;
  const std::uint8_t gso = header.gsoType & ~wg::VirtioNetHeader::gsoEcn;
  if (gso == wg::VirtioNetHeader::gsoUdpL4) return ipHeader + wg::UDP_HEADER_SIZE;
  if (ipHeader + wg::TCP_HEADER_SIZE > size) return 0;
  return ipHeader + std::size_t(ip[ipHeader + 12] >> 4) * 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < prefixSize) return 0;
  const wg::VirtioNetHeader header = wg::VirtioNetHeader::read(data);
  const std::size_t maxSize = data[10] | std::size_t(data[11]) << 8;
  const std::size_t capacity = data[12] | std::size_t(data[13]) << 8;
  const bool fixLength = data[14] & 1;
  const std::size_t length = size - prefixSize;
  std::unique_ptr<std::uint8_t[]> packet(new std::uint8_t[length]);
  std::memcpy(packet.get(), data + prefixSize, length);
  if (fixLength && length >= wg::IPV6_HEADER_SIZE && packet[0] >> 4 == 6) {
    wg::store16(packet.get() + wg::IPV6_PAYLOAD_LENGTH, static_cast<std::uint16_t>(length - wg::IPV6_HEADER_SIZE));
  } else if (fixLength && length >= wg::IPV4_HEADER_SIZE && packet[0] >> 4 == 4) {
    wg::store16(packet.get() + wg::IPV4_TOTAL_LENGTH, static_cast<std::uint16_t>(length));
  }
  const std::vector<std::uint8_t> original(packet.get(), packet.get() + length);

  wg::SegmentSplitter splitter;
  const bool started = splitter.start(header, std::span(packet.get(), length));
  expect(started == splitter.pending(), "a started packet is pending, a refused one is not");
  if (!started) return 0;
  const std::uint8_t gso = header.gsoType & ~wg::VirtioNetHeader::gsoEcn;
  const std::size_t ipLength = fuzz::ipLengthField(original.data());
  expect(ipLength <= length, "the splitter took a packet longer than its bytes");

  if (gso == wg::VirtioNetHeader::gsoNone) {
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[capacity]);
    wg::PacketRef ref{out.get(), capacity, 0};
    const bool emitted = splitter.next(ref, maxSize);
    expect(!splitter.pending(), "a packet without segmentation is emitted once");
    expect(emitted == (ipLength <= capacity), "a whole packet is emitted exactly when it fits");
    // Only a checksum left to complete may differ from what came in.
    if (emitted) {
      expect(ref.size == ipLength, "a whole packet keeps its IP length");
      const std::size_t field = std::size_t(header.checksumStart) + header.checksumOffset;
      for (std::size_t i = 0; i < ref.size; ++i) {
        const bool checksum = (header.flags & wg::VirtioNetHeader::needsChecksum) && (i == field || i == field + 1);
        expect(checksum || out[i] == original[i], "a whole packet is emitted unchanged");
      }
    }
    return 0;
  }

  const std::size_t ipHeader = header.checksumStart;
  const std::size_t headers = headersOf(header, original.data(), ipLength);
  const std::uint8_t protocol = gso == wg::VirtioNetHeader::gsoUdpL4 ? wg::IP_PROTOCOL_UDP : wg::IP_PROTOCOL_TCP;
  // A TCP stream is cut by the MTU of the moment; UDP datagrams keep the size
  // their sender gave them, or the rest of the packet is dropped.
  const bool udp = protocol == wg::IP_PROTOCOL_UDP;
  const std::size_t limit = udp ? capacity : std::min(maxSize, capacity);
  expect(headers > ipHeader && headers <= ipLength, "segmented packets have whole headers");
  std::size_t offset = 0;
  // Every segment carries at least one payload byte or ends the packet.
  for (std::size_t segments = 0; splitter.pending(); ++segments) {
    expect(segments <= ipLength - headers + 1, "the splitter ends");
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[capacity]);
    wg::PacketRef ref{out.get(), capacity, 0};
    if (!splitter.next(ref, maxSize)) {
      const std::size_t datagram = headers + std::min<std::size_t>(header.gsoSize, ipLength - headers - offset);
      expect(!splitter.pending() && (headers >= limit || (udp && datagram > capacity)),
             "only a segment that cannot fit ends it early");
      return 0;
    }
    const std::size_t chunk = ref.size - headers;
    expect(ref.size > headers || offset == ipLength - headers, "empty segments only for an empty payload");
    expect(ref.size <= limit && chunk <= header.gsoSize, "a segment keeps to its limits");
    expect(!udp || chunk == std::min<std::size_t>(header.gsoSize, ipLength - headers - offset),
           "a UDP segment is a whole datagram");
    expect(std::memcmp(out.get() + headers, original.data() + headers + offset, chunk) == 0,
           "payload is cut in order");
    const std::uint8_t* ip = out.get();
    expect(fuzz::ipLengthField(ip) == ref.size, "a segment's IP length is its size");
    expect(ip[0] >> 4 != 4 || wg::ipv4HeaderChecksumValid(ip, ipHeader), "a segment's IPv4 checksum verifies");
    expect(fuzz::transportChecksumValid(ip, ipHeader, protocol, ref.size - ipHeader),
           "a segment's transport checksum verifies");
    expect(protocol != wg::IP_PROTOCOL_TCP || load32(ip + ipHeader + wg::TCP_SEQUENCE) ==
                                                  static_cast<std::uint32_t>(
                                                      load32(original.data() + ipHeader + wg::TCP_SEQUENCE) + offset),
           "a segment's sequence number counts its payload");
    expect(protocol != wg::IP_PROTOCOL_UDP || load16(ip + ipHeader + wg::UDP_LENGTH) == ref.size - ipHeader,
           "a UDP segment's length is its own");
    offset += chunk;
  }
  expect(offset == ipLength - headers, "all of the payload is emitted");
  return 0;
}
