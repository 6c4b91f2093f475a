#include "engine/base/checksum.hpp"

#include <gtest/gtest.h>

#include "tests/unit/segment_packets.hpp"

namespace wg {
namespace {

// Every length around the block and word boundaries, whole and in two pieces
// split at an even offset, against the byte-at-a-time reference; bytes of
// all ones make every addition carry, and the longest IP packet makes the
// carries pile up.
TEST(Checksum, SumsLikeTheReferenceAtEveryLength) {
  const testing::Bytes buffers[] = {testing::payloadOf(300, 0x9d), testing::Bytes(300, 0xff),
                                    testing::payloadOf(65535, 0x31), testing::Bytes(65535, 0xff)};
  for (const testing::Bytes& bytes : buffers) {
    const std::size_t first = bytes.size() > 300 ? bytes.size() - 17 : 0;
    for (std::size_t size = first; size <= bytes.size(); ++size) {
      const std::span<const std::uint8_t> all(bytes.data(), size);
      const std::uint16_t expected = static_cast<std::uint16_t>(testing::referenceSum(bytes, 0, size));
      EXPECT_EQ(checksumFold(checksumAdd(all)), expected) << size << " bytes from " << int(bytes[0]);
      const std::size_t half = size / 4 * 2;
      EXPECT_EQ(checksumFold(checksumAdd(all.subspan(half), checksumAdd(all.first(half)))), expected) << size;
    }
  }
}

TEST(Checksum, ValueNeverZero) {
  // A sum of 0xffff complements to 0, which UDP would read as "no checksum".
  const testing::Bytes ones = {0xff, 0xff};
  EXPECT_EQ(checksumValue(checksumAdd(ones)), 0xffff);
  const testing::Bytes some = {0x12, 0x34};
  EXPECT_EQ(checksumValue(checksumAdd(some)), 0xedcb);
}

}  // namespace
}  // namespace wg
