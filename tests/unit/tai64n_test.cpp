#include "engine/tai64n.hpp"

#include <gtest/gtest.h>

#include "tests/unit/engine_test_support.hpp"

namespace wg {
namespace {

using std::chrono::system_clock;

TEST(Tai64n, EncodesTheLabelAndWhitenedNanosecondsBigEndian) {
  EXPECT_EQ(test::toHex(tai64n(system_clock::time_point())), "400000000000000a00000000");
  // Microseconds, the finest step of macOS's system clock: 305,419,000 ns
  // is 0x123452f8, which with its low 24 bits cleared is 0x12000000.
  auto t = system_clock::time_point(std::chrono::seconds(0x01020304) + std::chrono::microseconds(305'419));
  EXPECT_EQ(test::toHex(tai64n(t)), "400000000102030e12000000");
}

TEST(Tai64n, OrdersByTimeAtTheWhitenedResolution) {
  auto base = system_clock::time_point(std::chrono::seconds(1'700'000'000));
  auto a = tai64n(base);
  EXPECT_FALSE(tai64nAfter(a, a));
  // One whitened step is 0x1000000 ns; 16,777 us falls short of it (0xffff28
  // ns) and 16,778 us passes it (0x1000310 ns).
  EXPECT_FALSE(tai64nAfter(tai64n(base + std::chrono::microseconds(16'777)), a)) << "inside one whitened step";
  EXPECT_TRUE(tai64nAfter(tai64n(base + std::chrono::microseconds(16'778)), a));
  EXPECT_TRUE(tai64nAfter(tai64n(base + std::chrono::seconds(1)),
                          tai64n(base + std::chrono::milliseconds(999))));
  EXPECT_FALSE(tai64nAfter(a, tai64n(base + std::chrono::seconds(1))));
}

}  // namespace
}  // namespace wg
