// TAI64N timestamps: the initiation's proof of freshness. 12 bytes: the
// big-endian TAI64 label (2^62 + 10 + Unix seconds) then big-endian
// nanoseconds, so byte-wise order is time order.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "engine/constants.hpp"

namespace wg {

using Tai64n = std::array<uint8_t, TIMESTAMP_SIZE>;

// The timestamp of wall-clock time `now`, with the low 24 bits of the
// nanoseconds cleared, so that the value does not reveal the sender's clock
// more finely than about 16 ms.
Tai64n tai64n(std::chrono::system_clock::time_point now);

// True when `a` is strictly later than `b`.
bool tai64nAfter(const Tai64n& a, const Tai64n& b);

}  // namespace wg
