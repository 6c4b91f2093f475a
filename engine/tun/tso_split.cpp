/*
 * Cuts one packet at a time: start() checks it against its virtio-net header and records how to
 * cut it, then each next() copies out one packet until none is pending. The position is kept in
 * offset_ and index_, from which fillSegment() works out each segment's header fields. Every
 * segment starts from the super-packet's own headers, so these are added to the original values,
 * not to the previous segment's.
 */
#include "engine/tun/tso_split.hpp"

#include <algorithm>
#include <cstring>

#include "engine/base/checksum.hpp"
#include "engine/base/packet_headers.hpp"

namespace wg {
namespace {

// The packet's length by its IP header, or 0 when the header is malformed.
std::size_t ipLength(std::span<const std::uint8_t> packet) {
  // Bytes beyond the length in the IP header are accepted here and cut off by start(); a length
  // that runs past the buffer gives 0.
  if (packet.size() >= IPV4_HEADER_SIZE && packet[0] >> 4 == 4) {
    const std::size_t total = load16(packet.data() + IPV4_TOTAL_LENGTH);
    const std::size_t header = std::size_t(packet[0] & 0xf) * 4;
    return header >= IPV4_HEADER_SIZE && total >= header && total <= packet.size() ? total : 0;
  }
  if (packet.size() >= IPV6_HEADER_SIZE && packet[0] >> 4 == 6) {
    const std::size_t total = IPV6_HEADER_SIZE + load16(packet.data() + IPV6_PAYLOAD_LENGTH);
    return total <= packet.size() ? total : 0;
  }
  return 0;
}

}  // namespace

bool SegmentSplitter::start(const VirtioNetHeader& header, std::span<std::uint8_t> packet) {
  // Cleared first, so that every early return below leaves nothing pending.
  pending_ = false;
  const std::size_t length = ipLength(packet);
  if (length == 0) return false;
  packet_ = packet.first(length);
  offset_ = 0;
  index_ = 0;
  const std::uint8_t gso = header.gsoType & ~VirtioNetHeader::gsoEcn;
  const bool partial = header.flags & VirtioNetHeader::needsChecksum;
  if (gso == VirtioNetHeader::gsoNone) {
    segmented_ = false;
    if (partial) {
      const std::size_t start = header.checksumStart;
      // The field already holds the pseudo-header's sum, so summing from start with the field
      // included completes it. For TCP behind a 20-byte IPv4 header, start is 20 and the field is
      // at 36.
      const std::size_t field = start + header.checksumOffset;
      if (field + 2 > packet_.size()) return false;
      store16(packet_.data() + field, checksumValue(checksumAdd(packet_.subspan(start))));
    }
    pending_ = true;
    return true;
  }

  // The transport header starts where the kernel wants the checksum summed.
  const bool v4 = packet_[0] >> 4 == 4;
  // A segment size of 0 would give empty chunks, and next() would never reach the end.
  if (!partial || header.gsoSize == 0) return false;
  if (gso == VirtioNetHeader::gsoTcpV4 || gso == VirtioNetHeader::gsoTcpV6) {
    if ((gso == VirtioNetHeader::gsoTcpV4) != v4) return false;
    protocol_ = IP_PROTOCOL_TCP;
  } else if (gso == VirtioNetHeader::gsoUdpL4) {
    protocol_ = IP_PROTOCOL_UDP;
  } else {
    return false;
  }
  ipHeaderSize_ = header.checksumStart;
  // IPv4 states its header length, so the two must agree. With IPv6 the transport header may start
  // later, behind extension headers, which are then copied into each segment.
  if (v4 ? ipHeaderSize_ != std::size_t(packet_[0] & 0xf) * 4 || packet_[9] != protocol_
         : ipHeaderSize_ < IPV6_HEADER_SIZE) {
    return false;
  }
  std::size_t transportHeader = UDP_HEADER_SIZE;
  if (protocol_ == IP_PROTOCOL_TCP) {
    // Makes sure the data offset byte read next is inside the packet.
    if (ipHeaderSize_ + TCP_HEADER_SIZE > packet_.size()) return false;
    transportHeader = std::size_t(packet_[ipHeaderSize_ + 12] >> 4) * 4;
    if (transportHeader < TCP_HEADER_SIZE) return false;
  }
  headersSize_ = ipHeaderSize_ + transportHeader;
  if (headersSize_ > packet_.size()) return false;
  segmentSize_ = header.gsoSize;
  segmented_ = true;
  pending_ = true;
  return true;
}

bool SegmentSplitter::next(PacketRef& out, std::size_t maxSize) {
  if (!pending_) return false;
  // A TCP stream may be cut anywhere, so by the MTU of the moment; UDP only
  // where the sender ended each datagram, whatever the MTU is now.
  maxSize = protocol_ == IP_PROTOCOL_UDP ? out.capacity : std::min(maxSize, out.capacity);
  if (!segmented_) {
    pending_ = false;
    if (packet_.size() > out.capacity) return false;
    std::memcpy(out.data, packet_.data(), packet_.size());
    out.size = packet_.size();
    return true;
  }
  // At least one payload byte must fit: otherwise the subtraction below would wrap, or a chunk of
  // 0 would never move offset_ on.
  if (headersSize_ >= maxSize) {
    pending_ = false;
    return false;
  }
  const std::size_t payload = packet_.size() - headersSize_;
  // With 52 bytes of headers, a segment size of 1400, 3400 bytes of payload and a maxSize of 1420,
  // the chunks are 1368, 1368 and 664.
  const std::size_t chunk = std::min({segmentSize_, maxSize - headersSize_, payload - offset_});
  // A smaller chunk would split a datagram in two, so the rest is dropped instead.
  if (protocol_ == IP_PROTOCOL_UDP && chunk < std::min(segmentSize_, payload - offset_)) {
    pending_ = false;
    return false;
  }
  const bool last = offset_ + chunk == payload;
  std::memcpy(out.data, packet_.data(), headersSize_);
  std::memcpy(out.data + headersSize_, packet_.data() + headersSize_ + offset_, chunk);
  // Must come after the payload is copied, as the checksum covers it, and before offset_ and
  // index_ move on, as they still describe this segment.
  fillSegment(out.data, chunk, last);
  out.size = headersSize_ + chunk;
  offset_ += chunk;
  ++index_;
  pending_ = !last;
  return true;
}

void SegmentSplitter::fillSegment(std::uint8_t* ip, std::size_t chunk, bool last) const {
  std::uint8_t* transport = ip + ipHeaderSize_;
  const std::size_t transportLength = headersSize_ - ipHeaderSize_ + chunk;
  // The first segment keeps the original ID and each later one counts up, wrapping from 65535 to
  // 0.
  if (ip[0] >> 4 == 4) store16(ip + IPV4_ID, static_cast<std::uint16_t>(load16(ip + IPV4_ID) + index_));
  setIpLength(ip, ipHeaderSize_, headersSize_ + chunk);

  std::size_t checksumField = UDP_CHECKSUM_OFFSET;
  if (protocol_ == IP_PROTOCOL_TCP) {
    checksumField = TCP_CHECKSUM_OFFSET;
    store32(transport + TCP_SEQUENCE, static_cast<std::uint32_t>(load32(transport + TCP_SEQUENCE) + offset_));
    std::uint8_t flags = transport[TCP_FLAGS];
    // FIN and PSH apply to the end of the data, so only the last segment keeps them; CWR is a
    // one-time signal, so only the first does.
    if (!last) flags &= static_cast<std::uint8_t>(~(TCP_FIN | TCP_PSH));
    if (index_ > 0) flags &= static_cast<std::uint8_t>(~TCP_CWR);
    // The urgent pointer counts from each segment's own sequence number; a
    // segment that starts past the urgent data carries none.
    const std::size_t urgent = load16(transport + TCP_URGENT);
    // With an urgent pointer of 1500, the segment at offset 1368 gets 132 and the one at 2736
    // loses the flag.
    if ((flags & TCP_URG) && urgent > offset_) {
      store16(transport + TCP_URGENT, static_cast<std::uint16_t>(urgent - offset_));
    } else {
      flags &= static_cast<std::uint8_t>(~TCP_URG);
      store16(transport + TCP_URGENT, 0);
    }
    transport[TCP_FLAGS] = flags;
  } else {
    store16(transport + UDP_LENGTH, static_cast<std::uint16_t>(transportLength));
  }
  // The copied headers still carry the super-packet's value here, which would otherwise be counted
  // into the new sum.
  store16(transport + checksumField, 0);
  const std::uint64_t sum = checksumAdd(std::span(transport, transportLength),
                                        pseudoHeaderSum(ip, protocol_, transportLength));
  store16(transport + checksumField, checksumValue(sum));
}

}  // namespace wg
