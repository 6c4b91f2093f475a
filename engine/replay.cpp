#include "engine/replay.hpp"

#include <algorithm>

namespace wg {

void ReplayFilter::reset() {
  highest_ = 0;
  blocks_.fill(0);
}

bool ReplayFilter::checkAndUpdate(uint64_t counter) {
  if (counter >= REJECT_AFTER_MESSAGES) return false;
  const uint64_t block = counter / REPLAY_BLOCK_BITS;
  if (counter > highest_) {
    // Clear the blocks the window moves into; after a jump of a whole ring
    // or more, that is every block.
    const uint64_t highestBlock = highest_ / REPLAY_BLOCK_BITS;
    const uint64_t entered = std::min<uint64_t>(block - highestBlock, REPLAY_RING_BLOCKS);
    for (uint64_t i = 1; i <= entered; ++i) blocks_[(highestBlock + i) % REPLAY_RING_BLOCKS] = 0;
    highest_ = counter;
  } else if (highest_ - counter > REPLAY_WINDOW_SIZE) {
    return false;
  }
  uint64_t& word = blocks_[block % REPLAY_RING_BLOCKS];
  const uint64_t bit = uint64_t(1) << (counter % REPLAY_BLOCK_BITS);
  const bool seen = (word & bit) != 0;
  word |= bit;
  return !seen;
}

}  // namespace wg
