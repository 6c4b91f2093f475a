// The receive side's replay filter: a sliding window over transport-data
// counters, so that each counter is accepted at most once per keypair.
//
// The window is a ring of 128 blocks of 64 bits. One block is always kept
// free to receive the counters of the block being entered next, so the
// window spans 127 * 64 = 8128 counters below the highest one seen. Moving
// the window forward clears only the blocks it enters, so a jump costs at
// most 128 word stores, however far it goes.
#pragma once

#include <array>
#include <cstdint>

namespace wg {

class ReplayFilter {
 public:
  // The protocol's last usable counter: a keypair never accepts this counter
  // or any higher one.
  static constexpr uint64_t REJECT_AFTER_MESSAGES = ~uint64_t(0) - (uint64_t(1) << 13);
  static constexpr unsigned kBlockBits = 64;
  static constexpr unsigned kBlocks = 128;
  // How far below the highest accepted counter a counter may lie and still be
  // accepted (when it has not been seen).
  static constexpr uint64_t kWindowSize = (kBlocks - 1) * kBlockBits;  // 8128

  // A new filter has seen nothing: every counter from 0 is acceptable.
  ReplayFilter() = default;

  // Forgets every counter seen; the filter is as new.
  void reset();

  // Checks `counter` and, when it is acceptable, records it, in one step.
  // Acceptable: below REJECT_AFTER_MESSAGES, not seen before, and not more
  // than kWindowSize below the highest counter accepted so far.
  // Returns true when accepted. Call it only for packets that have been
  // authenticated, or a forged counter would move the window.
  // Not synchronised: the caller serialises calls on one filter.
  bool checkAndUpdate(uint64_t counter);

 private:
  uint64_t highest_ = 0;  // highest counter accepted; 0 also when none yet
  std::array<uint64_t, kBlocks> blocks_{};
};

}  // namespace wg
