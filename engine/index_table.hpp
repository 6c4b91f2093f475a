// The session index table: the random 32-bit indices by which the other
// side names our handshakes and keypairs (the receiver field of responses,
// cookie replies and data messages). Indices are random so that they reveal
// nothing, and unique while in use.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "common/error.hpp"
#include "engine/crypto.hpp"

namespace wg {

// Maps live indices to values of type V (for instance a reference to the
// peer and, once there is one, the keypair). Thread-safe: lookups share a
// lock, changes take it exclusively.
template <class V>
class IndexTable {
 public:
  // Stores `value` under a fresh random index that no live entry has, and
  // returns it. Fails only when randomness fails.
  Result<uint32_t> insert(V value) {
    std::unique_lock lock(mu_);
    for (;;) {
      uint32_t index = 0;
      if (!randomBytes(std::span(reinterpret_cast<uint8_t*>(&index), sizeof index)))
        return Error("index table: no randomness");
      if (entries_.try_emplace(index, std::move(value)).second) return index;
    }
  }

  // Replaces the value under a live index (a handshake's index passing to
  // the keypair it made). False when the index is not live.
  bool replace(uint32_t index, V value) {
    std::unique_lock lock(mu_);
    auto it = entries_.find(index);
    if (it == entries_.end()) return false;
    it->second = std::move(value);
    return true;
  }

  // A copy of the value under `index`, if live.
  std::optional<V> lookup(uint32_t index) const {
    std::shared_lock lock(mu_);
    auto it = entries_.find(index);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  // Frees `index`; nothing happens when it is not live.
  void remove(uint32_t index) {
    std::unique_lock lock(mu_);
    entries_.erase(index);
  }

  std::size_t size() const {
    std::shared_lock lock(mu_);
    return entries_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<uint32_t, V> entries_;
};

}  // namespace wg
