// The virtio-net header that a TUN opened for offloads puts in front of every
// packet, in the host's byte order: whether the packet's transport checksum
// is still to be completed, and whether it is a super-packet to be cut into
// segments of gsoSize payload bytes.
#pragma once

#include <cstdint>
#include <cstring>

namespace wg {

struct VirtioNetHeader {
  static constexpr std::size_t size = 10;
  static constexpr std::uint8_t needsChecksum = 1;  // flags: sum from checksumStart, store at +checksumOffset
  static constexpr std::uint8_t gsoNone = 0;
  static constexpr std::uint8_t gsoTcpV4 = 1;
  static constexpr std::uint8_t gsoTcpV6 = 4;
  static constexpr std::uint8_t gsoUdpL4 = 5;
  static constexpr std::uint8_t gsoEcn = 0x80;  // may be or-ed into gsoType

  std::uint8_t flags = 0;
  std::uint8_t gsoType = gsoNone;
  std::uint16_t headerLength = 0;
  std::uint16_t gsoSize = 0;
  std::uint16_t checksumStart = 0;
  std::uint16_t checksumOffset = 0;

  static VirtioNetHeader read(const std::uint8_t* bytes) {
    VirtioNetHeader h;
    h.flags = bytes[0];
    h.gsoType = bytes[1];
    std::memcpy(&h.headerLength, bytes + 2, 2);
    std::memcpy(&h.gsoSize, bytes + 4, 2);
    std::memcpy(&h.checksumStart, bytes + 6, 2);
    std::memcpy(&h.checksumOffset, bytes + 8, 2);
    return h;
  }

  void write(std::uint8_t* bytes) const {
    bytes[0] = flags;
    bytes[1] = gsoType;
    std::memcpy(bytes + 2, &headerLength, 2);
    std::memcpy(bytes + 4, &gsoSize, 2);
    std::memcpy(bytes + 6, &checksumStart, 2);
    std::memcpy(bytes + 8, &checksumOffset, 2);
  }
};

}  // namespace wg
