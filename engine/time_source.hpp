// Where the engine's timers read the time: the monotonic clock in service, a
// hand-moved one in tests. Handshake times shown to users come from the wall
// clock separately.
#pragma once

#include <atomic>

#include "engine/constants.hpp"

namespace wg {

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual TimePoint now() const = 0;
};

class SystemTimeSource final : public TimeSource {
 public:
  TimePoint now() const override { return Clock::now(); }
};

// Moves only when told; safe to read from any thread.
class ManualTimeSource final : public TimeSource {
 public:
  TimePoint now() const override { return TimePoint(Clock::duration(ticks_.load())); }
  void advance(Clock::duration by) { ticks_ += by.count(); }

 private:
  std::atomic<Clock::duration::rep> ticks_{Clock::duration(std::chrono::hours(1)).count()};
};

}  // namespace wg
