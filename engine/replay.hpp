// The receive side's replay filter: a sliding window over transport-data
// counters, so that each counter is accepted at most once per keypair.
//
// The window is a ring of REPLAY_RING_BLOCKS blocks of REPLAY_BLOCK_BITS
// bits. One block is always kept free to receive the counters of the block
// being entered next, so the window spans REPLAY_WINDOW_SIZE (127 * 64 =
// 8128) counters below the highest one seen. Moving the window forward
// clears only the blocks it enters, so a jump costs at most 128 word
// stores, however far it goes.
#pragma once

#include <array>
#include <cstdint>

#include "engine/constants.hpp"

namespace wg {

class ReplayFilter {
 public:
  // A new filter has seen nothing: every counter from 0 is acceptable.
  ReplayFilter() = default;

  // Forgets every counter seen; the filter is as new.
  void reset();

  // Checks `counter` and, when it is acceptable, records it, in one step.
  // Acceptable: below REJECT_AFTER_MESSAGES, not seen before, and not more
  // than REPLAY_WINDOW_SIZE below the highest counter accepted so far.
  // Returns true when accepted. Call it only for packets that have been
  // authenticated, or a forged counter would move the window.
  // Not synchronised: the caller serialises calls on one filter.
  bool checkAndUpdate(uint64_t counter);

 private:
  uint64_t highest_ = 0;  // highest counter accepted; 0 also when none yet
  std::array<uint64_t, REPLAY_RING_BLOCKS> blocks_{};
};

}  // namespace wg
