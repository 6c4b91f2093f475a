// A packet handed between the engine's stages: a view into storage that the
// caller owns (usually a pooled buffer), never an owner itself.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wg {

struct PacketRef {
  std::uint8_t* data = nullptr;  // first byte of the packet
  std::size_t capacity = 0;      // bytes writable at data
  std::size_t size = 0;          // bytes of packet at data
};

}  // namespace wg
