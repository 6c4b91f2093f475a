/*
 * Open addressing with linear probing finds a prefix's position in a list the caller holds: slots
 * store only positions, so each lookup compares against that list.
 */
#include "engine/uapi/prefix_positions.hpp"

#include <algorithm>

namespace wg::uapi {

std::size_t PrefixPositions::slotOf(const IpPrefix& prefix, std::span<const IpPrefix> list) const {
  const std::size_t mask = slots_.size() - 1;
  // The mask wraps the probe around, and the loop ends because add() leaves at least half the
  // slots empty.
  for (std::size_t slot = IpPrefixHash()(prefix) & mask;; slot = (slot + 1) & mask) {
    if (slots_[slot] == 0 || list[slots_[slot] - 1] == prefix) return slot;
  }
}

std::optional<std::size_t> PrefixPositions::find(const IpPrefix& prefix, std::span<const IpPrefix> list) const {
  // Before the first add() there are no slots to probe.
  if (count_ == 0) return std::nullopt;
  const std::uint32_t entry = slots_[slotOf(prefix, list)];
  if (entry == 0) return std::nullopt;
  return entry - 1;
}

void PrefixPositions::add(const IpPrefix& prefix, std::size_t position, std::span<const IpPrefix> list) {
  // At most half full, so that a probe stays short.
  if (2 * (count_ + 1) > slots_.size()) {
    std::vector<std::uint32_t> old = std::move(slots_);
    // Positions rehash into fresh slots: with 16, the ninth add grows to 32.
    slots_.assign(std::max<std::size_t>(16, 2 * old.size()), 0);
    for (std::uint32_t entry : old) {
      if (entry != 0) slots_[slotOf(list[entry - 1], list)] = entry;
    }
  }
  slots_[slotOf(prefix, list)] = std::uint32_t(position + 1);
  ++count_;
}

void PrefixPositions::clear() {
  slots_ = {};
  count_ = 0;
}

}  // namespace wg::uapi
