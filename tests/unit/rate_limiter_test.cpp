// The handshake limit under load, on a hand-moved clock: numbered steps of
// (wait before, source, admitted), as the kernel module's own self-test of
// its limiter lays them out.
#include "engine/rate_limiter.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

wg::IpAddress address(const char* text) { return *wg::IpAddress::parse(text); }

// One token's worth of time: 1 s / HANDSHAKES_PER_SECOND_UNDER_LOAD.
constexpr auto token = std::chrono::duration_cast<wg::Clock::duration>(1s) / wg::HANDSHAKES_PER_SECOND_UNDER_LOAD;

TEST(RateLimiter, NumberedSteps) {
  static_assert(wg::HANDSHAKE_BURST_UNDER_LOAD == 5 && wg::HANDSHAKES_PER_SECOND_UNDER_LOAD == 20);
  const wg::IpAddress a = address("192.0.2.1"), b = address("192.0.2.2"), a6 = address("2001:db8::1");
  // The IPv6 address whose bytes are a's: another source all the same.
  wg::IpAddress aBytesAsV6 = a;
  aBytesAsV6.family = wg::IpFamily::v6;
  struct Step {
    wg::Clock::duration waitBefore;
    const wg::IpAddress& source;
    bool admitted;
  } steps[] = {
      {0ms, a, true},  // 1-5: the burst
      {0ms, a, true},
      {0ms, a, true},
      {0ms, a, true},
      {0ms, a, true},
      {0ms, a, false},               // 6: after the burst
      {0ms, b, true},                // 7: every source has a bucket of its own
      {0ms, a6, true},               // 8
      {0ms, aBytesAsV6, true},       // 9: the family is part of the source
      {token, a, true},              // 10: one token refilled
      {0ms, a, false},               // 11
      {token - 1ms, a, false},       // 12: not quite a token
      {1ms, a, true},                // 13
      {2 * token, a, true},          // 14-15: two tokens
      {0ms, a, true},
      {0ms, a, false},               // 16
      {10 * token, a, true},         // 17-21: ten tokens' time refills the burst, no more
      {0ms, a, true},
      {0ms, a, true},
      {0ms, a, true},
      {0ms, a, true},
      {0ms, a, false},               // 22
      {0ms, b, true},                // 23-27: b's bucket filled up meanwhile, unseen
      {0ms, b, true},
      {0ms, b, true},
      {0ms, b, true},
      {0ms, b, true},
      {0ms, b, false},               // 28
      {1s, a, true},                 // 29-33: a bucket left alone for a second is full
      {0ms, a, true},
      {0ms, a, true},
      {0ms, a, true},
      {0ms, a, true},
      {0ms, a, false},               // 34
  };
  wg::RateLimiter limiter;
  wg::TimePoint now = wg::TimePoint(1h);
  int number = 1;
  for (const Step& step : steps) {
    now += step.waitBefore;
    EXPECT_EQ(limiter.admit(step.source, now), step.admitted) << "step " << number << ": " << step.source.text();
    ++number;
  }
}

TEST(RateLimiter, ForgetsSourcesQuietForASecond) {
  wg::RateLimiter limiter;
  const wg::TimePoint start = wg::TimePoint(1h);
  for (int i = 0; i < 1000; ++i) {
    wg::IpAddress source = address("10.0.0.0");
    source.bytes[2] = std::uint8_t(i >> 8);
    source.bytes[3] = std::uint8_t(i);
    ASSERT_TRUE(limiter.admit(source, start + i * 1ms));
  }
  EXPECT_EQ(limiter.sources(), 1000u);
  // At 1.5 s those last seen at 0.5 s or before (501 of them) go; the other
  // 499 stay beside the new one.
  ASSERT_TRUE(limiter.admit(address("192.0.2.1"), start + 1500ms));
  EXPECT_EQ(limiter.sources(), 500u);
}

}  // namespace
