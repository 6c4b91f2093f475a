// Repeated identical error lines: at most one a second, the next one counting
// what was held back; the engine's logger applies it to errors only.
#include "engine/line_rate_limiter.hpp"

#include <gtest/gtest.h>

#include "engine/logger.hpp"

namespace {

using namespace std::chrono_literals;

TEST(LineRateLimiter, PassesEachLineOncePerIntervalAndCountsTheRest) {
  wg::LineRateLimiter limiter(1s, 64);
  const wg::TimePoint start{};
  struct Step {
    wg::Clock::duration at;
    const char* line;
    const char* expected;  // nullptr: held back
  } steps[] = {
      {0ms, "send failed", "send failed"},
      {1ms, "send failed", nullptr},
      {500ms, "send failed", nullptr},
      {600ms, "read failed", "read failed"},  // another line has its own second
      {999ms, "send failed", nullptr},
      {1000ms, "send failed", "send failed (and 3 more like it)"},
      {1500ms, "send failed", nullptr},
      {5000ms, "send failed", "send failed (and 1 more like it)"},
      {7000ms, "send failed", "send failed"},  // nothing held back since
  };
  for (const Step& step : steps) {
    std::optional<std::string> admitted = limiter.admit(step.line, start + step.at);
    if (step.expected) {
      EXPECT_EQ(admitted.value_or("<held back>"), step.expected) << "at " << step.at.count();
    } else {
      EXPECT_FALSE(admitted) << "at " << step.at.count() << ": " << *admitted;
    }
  }
}

TEST(LineRateLimiter, StaysBoundedUnderManyDistinctLines) {
  wg::LineRateLimiter limiter(1s, 2);
  const wg::TimePoint start{};
  EXPECT_TRUE(limiter.admit("a", start));
  EXPECT_TRUE(limiter.admit("b", start));
  // Full with lines of this second: a new line passes but is not remembered.
  EXPECT_TRUE(limiter.admit("c", start));
  EXPECT_TRUE(limiter.admit("c", start));
  EXPECT_FALSE(limiter.admit("a", start));
  // A second later the old lines make room.
  EXPECT_TRUE(limiter.admit("c", start + 1s));
  EXPECT_FALSE(limiter.admit("c", start + 1s));
}

TEST(Logger, LimitsRepeatedErrorsButNoVerboseLines) {
  std::vector<std::string> errors, verbose;
  wg::Logger logger([&](const std::string& l) { verbose.push_back(l); }, [&](const std::string& l) { errors.push_back(l); });
  wg::ManualTimeSource clock;
  logger.limitRepeatedErrors(clock);
  wg::Logger copy = logger;  // copies share the limit
  for (int i = 0; i < 1000; ++i) {
    (i % 2 ? logger : copy).errorf("send to %s failed", "peer");
    logger.verbosef("dropped %d", 1);
  }
  clock.advance(1s);
  logger.errorf("send to %s failed", "peer");
  EXPECT_EQ(errors, (std::vector<std::string>{"send to peer failed", "send to peer failed (and 999 more like it)"}));
  EXPECT_EQ(verbose.size(), 1000u);
}

}  // namespace
