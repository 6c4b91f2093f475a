/*
 * Decides under one mutex whether a log line may pass now, using a map from remembered lines to
 * their last passing time and held-back count.
 */
#include "engine/line_rate_limiter.hpp"

namespace wg {

std::optional<std::string> LineRateLimiter::admit(const std::string& line, TimePoint now) {
  std::lock_guard lock(mu_);
  auto it = seen_.find(line);
  if (it == seen_.end()) {
    if (seen_.size() >= remembered_) {
      std::erase_if(seen_, [&](const auto& entry) { return now - entry.second.passed >= interval_; });
      if (seen_.size() >= remembered_) return line;
    }
    seen_.emplace(line, Seen{now});
    return line;
  }
  Seen& seen = it->second;
  if (now - seen.passed < interval_) {
    ++seen.heldBack;
    return std::nullopt;
  }
  std::string text = line;
  if (seen.heldBack > 0) text += " (and " + std::to_string(seen.heldBack) + " more like it)";
  // The count restarts at zero, so repeats already announced, say 3, are not announced again.
  seen = Seen{now};
  return text;
}

}  // namespace wg
