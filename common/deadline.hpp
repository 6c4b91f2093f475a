// A moment by which some work must be done, with the words that say so when
// it passes: a program's own time limit ("timed out after 30s"), or the one
// limit of a whole change of the tunnel, whatever programs it runs ("the
// change timed out after 60s").
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

// "30s" for whole seconds, "250ms" otherwise.
inline std::string durationText(std::chrono::milliseconds duration) {
  auto ms = duration.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // `limit` from now. Its words are "timed out after <limit>", behind
  // `what` and a space when given ("the change timed out after 60s").
  static Deadline after(std::chrono::milliseconds limit, const std::string& what = "") {
    return Deadline(Clock::now() + limit, (what.empty() ? "" : what + " ") + "timed out after " + durationText(limit));
  }
  // A deadline that never comes: the work is bounded by nothing but itself.
  static Deadline never() { return Deadline(Clock::time_point::max(), "timed out"); }

  Clock::time_point at() const { return at_; }
  bool passed() const { return Clock::now() >= at_; }
  // What is left until the deadline; zero once it has passed.
  Clock::duration left() const { return std::max(at_ - Clock::now(), Clock::duration::zero()); }
  // What to say of work stopped by this deadline.
  const std::string& timeoutText() const { return timeoutText_; }

  // The one of the two that comes first, with its words; this one on a tie.
  Deadline earlierOf(const Deadline& other) const { return other.at_ < at_ ? other : *this; }

 private:
  Deadline(Clock::time_point at, std::string timeoutText) : at_(at), timeoutText_(std::move(timeoutText)) {}

  Clock::time_point at_;
  std::string timeoutText_;
};
