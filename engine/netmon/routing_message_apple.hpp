// What both readers of routing socket messages (link_events_apple.cpp,
// route_lookup_apple.cpp) need of their layout.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wg {

// Socket addresses in routing messages take their own length rounded up to
// 4 bytes (4 for an empty one).
inline std::size_t paddedLength(std::uint8_t length) {
  return length == 0 ? 4 : (std::size_t(length) + 3) & ~std::size_t(3);
}

}  // namespace wg
