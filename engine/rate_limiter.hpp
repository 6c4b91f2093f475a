// How many handshake messages each source address may have answered while
// the device is under load: a token bucket per address, holding at most
// HANDSHAKE_BURST_UNDER_LOAD tokens and refilled at
// HANDSHAKES_PER_SECOND_UNDER_LOAD a second. A bucket left alone for a second
// is full again and is forgotten, so spoofed sources cannot grow the table
// without bound.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

#include "engine/base/ip.hpp"
#include "engine/constants.hpp"

namespace wg {

class RateLimiter {
 public:
  // Whether a message from `source` at `now` (the engine's clock, never
  // going back) may pass; one that passes takes a token. Not synchronised:
  // one thread (the handshake worker) calls it.
  bool admit(const IpAddress& source, TimePoint now);
  // How many sources it keeps a bucket for.
  std::size_t sources() const { return buckets_.size(); }

 private:
  struct Bucket {
    double tokens;
    TimePoint refilled;
  };
  std::map<std::pair<IpFamily, std::array<std::uint8_t, 16>>, Bucket> buckets_;
  TimePoint pruned_{};
};

}  // namespace wg
