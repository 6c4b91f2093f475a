// Cutting the packets an offloading TUN hands over into packets the tunnel
// can carry. The kernel may give one TCP (or UDP) super-packet of up to 64 KiB
// with a virtio-net header that asks for segments of gsoSize payload bytes,
// and may leave a transport checksum for us to complete. Each segment gets
// its own copy of the IP and transport headers with the lengths, IPv4 ID,
// TCP sequence number, flags and checksums it would have had, had the kernel
// sent it on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/base/packet.hpp"
#include "engine/tun/virtio_net.hpp"

namespace wg {

class SegmentSplitter {
 public:
  // Takes the packet that followed `header`; false (and nothing pending) for a
  // packet that cannot be handled, which the caller drops. The bytes stay the
  // caller's and must neither move nor change until pending() turns false;
  // a checksum left to complete is completed in place.
  bool start(const VirtioNetHeader& header, std::span<std::uint8_t> packet);

  bool pending() const { return pending_; }

  // Writes the next packet into `out`, no longer than out.capacity. A TCP
  // segment is cut to at most `maxSize` bytes; a UDP segment keeps the size
  // its sender gave it, and a packet the kernel did not ask to cut passes
  // whole. False when it cannot fit (for a segment: its headers alone); the
  // rest of the packet is then dropped.
  bool next(PacketRef& out, std::size_t maxSize);

 private:
  void fillSegment(std::uint8_t* out, std::size_t chunk, bool last) const;

  std::span<std::uint8_t> packet_;
  bool pending_ = false;
  bool segmented_ = false;
  std::uint8_t protocol_ = 0;
  std::size_t ipHeaderSize_ = 0;
  std::size_t headersSize_ = 0;  // IP and transport headers
  std::size_t segmentSize_ = 0;  // payload bytes per segment the kernel asked for
  std::size_t offset_ = 0;       // payload bytes already cut
  std::size_t index_ = 0;        // segments already cut
};

}  // namespace wg
