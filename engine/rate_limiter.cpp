/*
 * Sweeps out idle buckets at most once a second, then credits the source's bucket for the time
 * passed and tries to take a token.
 */
#include "engine/rate_limiter.hpp"

#include <algorithm>

namespace wg {

bool RateLimiter::admit(const IpAddress& source, TimePoint now) {
  constexpr auto idle = std::chrono::seconds(1);
  if (now - pruned_ >= idle) {
    std::erase_if(buckets_, [&](const auto& entry) { return now - entry.second.refilled >= idle; });
    pruned_ = now;
  }
  auto [it, fresh] = buckets_.try_emplace({source.family, source.bytes}, Bucket{double(HANDSHAKE_BURST_UNDER_LOAD), now});
  Bucket& bucket = it->second;
  if (!fresh) {
    const double seconds = std::chrono::duration<double>(now - bucket.refilled).count();
    bucket.tokens = std::min<double>(HANDSHAKE_BURST_UNDER_LOAD, bucket.tokens + seconds * HANDSHAKES_PER_SECOND_UNDER_LOAD);
    // Moves on even when the message is refused below, so no stretch of time is credited twice.
    bucket.refilled = now;
  }
  if (bucket.tokens < 1) return false;
  bucket.tokens -= 1;
  return true;
}

}  // namespace wg
