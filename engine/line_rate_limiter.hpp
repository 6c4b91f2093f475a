// Keeps a failing path from filling the log at packet rate: an identical line
// passes at most once per interval, and the next one to pass says how many
// were held back since the last.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "engine/constants.hpp"

namespace wg {

class LineRateLimiter {
 public:
  // Remembers at most `remembered` distinct lines; past that, lines not seen
  // within the interval are forgotten, and when none is, a new line passes
  // without being remembered.
  explicit LineRateLimiter(Clock::duration interval = std::chrono::seconds(1), std::size_t remembered = 64)
      : interval_(interval), remembered_(remembered) {}

  // The text to write for `line` at `now`, or nothing to hold it back.
  // Thread-safe.
  std::optional<std::string> admit(const std::string& line, TimePoint now);

 private:
  struct Seen {
    TimePoint passed;
    std::size_t heldBack = 0;
  };
  const Clock::duration interval_;
  const std::size_t remembered_;
  std::mutex mu_;
  std::unordered_map<std::string, Seen> seen_;
};

}  // namespace wg
