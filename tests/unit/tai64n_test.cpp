#include "engine/tai64n.hpp"

#include <gtest/gtest.h>

#include "tests/unit/engine_test_support.hpp"

namespace wg {
namespace {

using std::chrono::system_clock;

TEST(Tai64n, EncodesTheLabelAndWhitenedNanosecondsBigEndian) {
  EXPECT_EQ(test::toHex(tai64n(system_clock::time_point())), "400000000000000a00000000");
  auto t = system_clock::time_point(std::chrono::seconds(0x01020304) + std::chrono::nanoseconds(0x12345678));
  // 0x12345678 with its low 24 bits cleared is 0x12000000.
  EXPECT_EQ(test::toHex(tai64n(t)), "400000000102030e12000000");
}

TEST(Tai64n, OrdersByTimeAtTheWhitenedResolution) {
  auto base = system_clock::time_point(std::chrono::seconds(1'700'000'000));
  auto a = tai64n(base);
  EXPECT_FALSE(tai64nAfter(a, a));
  EXPECT_FALSE(tai64nAfter(tai64n(base + std::chrono::nanoseconds(0xffffff)), a)) << "inside one whitened step";
  EXPECT_TRUE(tai64nAfter(tai64n(base + std::chrono::nanoseconds(0x1000000)), a));
  EXPECT_TRUE(tai64nAfter(tai64n(base + std::chrono::seconds(1)),
                          tai64n(base + std::chrono::nanoseconds(999'000'000))));
  EXPECT_FALSE(tai64nAfter(a, tai64n(base + std::chrono::seconds(1))));
}

}  // namespace
}  // namespace wg
