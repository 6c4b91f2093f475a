#include "engine/replay.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace {

using wg::ReplayFilter;

constexpr uint64_t W = wg::REPLAY_WINDOW_SIZE;  // 8128
constexpr uint64_t LIMIT = wg::REJECT_AFTER_MESSAGES;
constexpr uint64_t RING = wg::REPLAY_RING_BLOCKS * wg::REPLAY_BLOCK_BITS;  // 8192

struct Step {
  uint64_t counter;
  bool accepted;
};

// Runs the steps, in order, on one filter; the step's number names a failure.
void runSteps(ReplayFilter& filter, std::initializer_list<Step> steps) {
  int number = 1;
  for (const Step& step : steps) {
    EXPECT_EQ(filter.checkAndUpdate(step.counter), step.accepted)
        << "step " << number << ": counter " << step.counter;
    ++number;
  }
}

TEST(ReplayFilter, NumberedSequence) {
  ReplayFilter filter;
  runSteps(filter, {
      {0, true},                   // 1: the first counter
      {1, true},                   // 2: in order
      {1, false},                  // 3: duplicate
      {9, true},                   // 4: a gap
      {8, true},                   // 5: out of order, inside the window
      {7, true},                   // 6
      {7, false},                  // 7: duplicate out of order
      {W + 1, true},               // 8: the window moves to 8129
      {1, false},                  // 9: still inside (8128 below) but seen
      {2, true},                   // 10: inside and never seen
      {0, false},                  // 11: 8129 below the highest: too old
      {W, true},                   // 12: just below the highest
      {W, false},                  // 13
      {W + 17, true},              // 14: highest 8145
      {16, false},                 // 15: 8129 below: too old, though never seen
      {17, true},                  // 16: exactly 8128 below: the oldest accepted
      {4 * (W + 1), true},         // 17: a jump of several windows
      {4 * (W + 1) - W, true},     // 18: the window's lower edge
      {4 * (W + 1) - W - 1, false},  // 19: just past it
      {W + 17, false},             // 20: long gone
      {4 * (W + 1) - 1, true},     // 21
      {4 * (W + 1) + 10 * RING, true},       // 22: a jump of many rings
      {4 * (W + 1) + 10 * RING - 64, true},  // 23: an entered block starts empty
      {4 * (W + 1) - 1, false},              // 24: left behind by the jump
  });
}

TEST(ReplayFilter, EdgesOfTheRing) {
  ReplayFilter filter;
  runSteps(filter, {
      {5, true},            // 1: block 0
      {RING + 10, true},    // 2: block 128 reuses block 0's slot
      {RING + 5, true},     // 3: the same slot and bit as step 1, so it must be cleared
      {RING - 1, true},     // 4
      {RING + 5, false},    // 5
  });
  ReplayFilter lastBlock;
  runSteps(lastBlock, {
      {RING - 1, true},  // 1: highest in the last block of the ring
      {63, true},        // 2: block 0, exactly the window size below
      {62, false},       // 3: one further
      {RING, true},      // 4: enters block 0's slot again
      {63, false},       // 5: now too old
      {64, true},        // 6: the new lower edge
  });
}

TEST(ReplayFilter, CounterLimit) {
  ReplayFilter filter;
  runSteps(filter, {
      {LIMIT, false},      // 1: the limit itself
      {~uint64_t(0), false},  // 2: the largest counter
      {LIMIT - 1, true},   // 3: the last usable counter
      {LIMIT - 1, false},  // 4
      {LIMIT - 2, true},   // 5
      {LIMIT, false},      // 6
      {0, false},          // 7: far too old
  });
}

TEST(ReplayFilter, ResetForgetsEverything) {
  ReplayFilter filter;
  runSteps(filter, {{0, true}, {RING * 3, true}});
  filter.reset();
  runSteps(filter, {{0, true}, {RING * 3, true}, {RING * 3, false}});
}

// Against the rule itself, on counters that wander back and forth and jump:
// accepted iff below the limit, unseen, and at most W below the highest.
TEST(ReplayFilter, MatchesTheRuleOnRandomCounters) {
  std::mt19937_64 random(7);
  ReplayFilter filter;
  std::set<uint64_t> seen;
  uint64_t highest = 0;
  uint64_t position = 0;
  for (int i = 0; i < 200000; ++i) {
    const uint64_t r = random() % 100;
    if (r < 1) position += 20000;                             // rare long jump
    else if (r < 60) position += random() % 70;               // mostly forward
    else position = position > 9000 ? position - random() % 9000 : 0;  // back
    const uint64_t counter = position;
    const bool expected = counter < LIMIT && !seen.count(counter) &&
                          (counter > highest || highest - counter <= W);
    ASSERT_EQ(filter.checkAndUpdate(counter), expected) << "step " << i << ": counter " << counter;
    if (expected) {
      seen.insert(counter);
      highest = std::max(highest, counter);
    }
  }
}

}  // namespace
