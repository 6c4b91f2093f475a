/*
 * Splits a wall-clock time into whole seconds and nanoseconds and writes both high byte first,
 * which lets the comparison work on raw bytes.
 */
#include "engine/tai64n.hpp"

#include <algorithm>

namespace wg {
namespace {
constexpr uint64_t kTai64Base = (uint64_t(1) << 62) + 10;
constexpr uint32_t kWhitenedBits = (uint32_t(1) << 24) - 1;
}  // namespace

Tai64n tai64n(std::chrono::system_clock::time_point now) {
  auto sinceEpoch = now.time_since_epoch();
  // Rounding down, not towards zero, keeps the remainder non-negative even before 1970.
  auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  uint64_t label = kTai64Base + uint64_t(seconds.count());
  uint32_t nanos = uint32_t(std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - seconds).count());
  nanos &= ~kWhitenedBits;
  Tai64n out{};
  for (int i = 0; i < 8; ++i) out[i] = uint8_t(label >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = uint8_t(nanos >> (24 - 8 * i));
  return out;
}

// The arguments are swapped to ask whether b sorts before a; equal stamps give false.
bool tai64nAfter(const Tai64n& a, const Tai64n& b) {
  return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
}

}  // namespace wg
