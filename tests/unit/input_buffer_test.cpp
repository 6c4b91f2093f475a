#include "http/input_buffer.hpp"

#include <gtest/gtest.h>

namespace {

// Fills what the buffer offers, as a read that takes everything would.
size_t fill(http::InputBuffer& buffer) {
  auto room = buffer.prepare();
  if (!room) return 0;
  buffer.commit(room->size());
  return room->size();
}

// A buffer grows by doubling from its own part, drawing what it holds beyond
// that from the budget; when the budget is spent it fills what it has, then
// offers nothing; shrinking and going give back all it drew.
TEST(InputBuffer, DrawsOnTheSharedBudgetOnlyBeyondItsOwnPart) {
  http::InputBudget budget(10 * 1024);
  {
    http::InputBuffer first(budget, 2048, 64 * 1024);
    struct Step {
      size_t offered, capacity, budgetLeft;
    } steps[] = {
        {2048, 2048, 10 * 1024},  // its own part
        {2048, 4096, 6 * 1024},   // doubled: all 4 KiB drawn
        {4096, 8192, 2 * 1024},   // doubled again
        {0, 8192, 2 * 1024},      // 16 KiB would need 8 more: nothing to offer
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
      EXPECT_EQ(fill(first), steps[i].offered) << "step " << i;
      EXPECT_EQ(first.capacity(), steps[i].capacity) << "step " << i;
      EXPECT_EQ(budget.left(), steps[i].budgetLeft) << "step " << i;
    }
    http::InputBuffer second(budget, 2048, 64 * 1024);
    EXPECT_EQ(fill(second), 2048u) << "a buffer's own part needs no budget";
    EXPECT_EQ(fill(second), 0u) << "the last 2 KiB of budget cannot double it";

    first.consume(first.size() - 100);
    first.shrink();
    EXPECT_EQ(first.capacity(), 100u);
    EXPECT_EQ(budget.left(), 10u * 1024) << "what fits its own part draws nothing";
    EXPECT_EQ(fill(second), 2048u);
    EXPECT_EQ(budget.left(), 6u * 1024);
  }
  EXPECT_EQ(budget.left(), 10u * 1024) << "buffers that go give back what they drew";
}

// A buffer never holds more than its limit, budget or not.
TEST(InputBuffer, StopsAtItsLimit) {
  http::InputBudget budget(1 << 20);
  http::InputBuffer buffer(budget, 2048, 5000);
  size_t held = 0;
  for (int i = 0; i < 10; ++i) held += fill(buffer);
  EXPECT_EQ(held, 5000u);
  EXPECT_FALSE(buffer.prepare());
}

}  // namespace
