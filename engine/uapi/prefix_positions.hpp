// Where each prefix of a list is, for the set parser's removals, which may
// number millions: an open-addressing table of 4-byte positions into the
// list, which the caller keeps (and passes in), so a prefix costs the list's
// 24 bytes and a few more, not a hash map's node.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/base/ip.hpp"

namespace wg::uapi {

class PrefixPositions {
 public:
  // The position of `prefix` in `list`, if it was added.
  std::optional<std::size_t> find(const IpPrefix& prefix, std::span<const IpPrefix> list) const;
  // Records that list[position] holds `prefix` (not added before); `list`
  // is the whole list, so the table can grow.
  void add(const IpPrefix& prefix, std::size_t position, std::span<const IpPrefix> list);
  void clear();

 private:
  // The slot holding `prefix`, or the empty one where it would go.
  std::size_t slotOf(const IpPrefix& prefix, std::span<const IpPrefix> list) const;

  std::vector<std::uint32_t> slots_;  // position + 1; 0: empty. A power of two in size
  std::size_t count_ = 0;
};

}  // namespace wg::uapi
