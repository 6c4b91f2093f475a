// Cryptokey routing: which peer owns an inner address. On send, the packet's
// destination picks the peer to encrypt for; on receive, the decrypted
// packet's source must be owned by the peer whose key opened it.
//
// One path-compressed binary trie per family. A node holds a prefix (host
// bits cleared), optionally its owner, and up to two children whose
// prefixes extend it and differ in the bit right after it. Nodes without an
// owner exist only where two branches part, so the trie has fewer than two
// nodes per prefix. A lookup walks down one path, compares the address with
// each node's prefix (two words), keeps the deepest owner seen and
// allocates nothing.
//
// Handle is the peer's handle, for example std::shared_ptr<Peer>: copyable
// and equality-comparable; two handles name the same peer when they are ==.
//
// Thread safety: none inside. Concurrent calls of the const members are
// safe; any other call needs exclusive access (for example readers under a
// shared lock, writers under the exclusive lock of one std::shared_mutex).
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/base/ip.hpp"
#include "engine/prefix_key.hpp"

namespace wg {

template <class Handle>
class AllowedIps {
 public:
  AllowedIps() = default;
  AllowedIps(const AllowedIps&) = delete;
  AllowedIps& operator=(const AllowedIps&) = delete;
  AllowedIps(AllowedIps&&) noexcept = default;
  AllowedIps& operator=(AllowedIps&&) noexcept = default;

  // Makes `owner` the owner of `prefix` with its host bits cleared,
  // replacing the prefix's previous owner if it had one. In this and every
  // other member, a prefix's bits lie within its family's length, as
  // IpPrefix::parse guarantees.
  void insert(const IpPrefix& prefix, const Handle& owner);

  // Removes `prefix` (host bits cleared) if `owner` owns it; returns whether
  // it did. A prefix owned by another peer stays.
  bool remove(const IpPrefix& prefix, const Handle& owner);

  // Removes every prefix `owner` owns.
  void removeAll(const Handle& owner);

  // Removes everything.
  void clear();

  // How many prefixes have an owner.
  std::size_t size() const { return size_; }

  // The owner of the longest stored prefix containing the address, or
  // nullptr. The pointer stays valid until the next non-const call; copy the
  // handle to keep the peer beyond that. `data` is the address in network
  // byte order: 4 bytes for v4, 16 for v6 (an IP header's field as it is).
  const Handle* lookup(IpFamily family, const uint8_t* data) const;
  const Handle* lookup(const IpAddress& address) const {
    return lookup(address.family, address.bytes.data());
  }

  // The prefixes `owner` owns, host bits cleared: IPv4 before IPv6, each in
  // ascending order of address, a shorter prefix before a longer one at the
  // same address. The order depends only on the set of prefixes.
  std::vector<IpPrefix> prefixesOf(const Handle& owner) const;

 private:
  struct Node {
    prefix_key::Key key;  // cleared beyond `bits`
    int bits = 0;
    std::optional<Handle> owner;
    std::unique_ptr<Node> child[2];
  };
  using Slot = std::unique_ptr<Node>;

  static Slot makeNode(const prefix_key::Key& key, int bits, std::optional<Handle> owner);
  static bool removeBelow(Slot& slot, const prefix_key::Key& key, int bits, const Handle& owner);
  // Returns how many prefixes it removed.
  static std::size_t removeAllBelow(Slot& slot, const Handle& owner);
  static void collapse(Slot& slot);
  static void collect(const Node* node, IpFamily family, const Handle& owner,
                      std::vector<IpPrefix>& out);

  Slot& root(IpFamily family) { return family == IpFamily::v4 ? v4_ : v6_; }
  const Slot& root(IpFamily family) const { return family == IpFamily::v4 ? v4_ : v6_; }

  Slot v4_;
  Slot v6_;
  std::size_t size_ = 0;
};

template <class Handle>
typename AllowedIps<Handle>::Slot AllowedIps<Handle>::makeNode(const prefix_key::Key& key, int bits,
                                                               std::optional<Handle> owner) {
  auto node = std::make_unique<Node>();
  node->key = key & prefix_key::maskOf(bits);
  node->bits = bits;
  node->owner = std::move(owner);
  return node;
}

template <class Handle>
void AllowedIps<Handle>::insert(const IpPrefix& prefix, const Handle& owner) {
  using namespace prefix_key;
  const int bits = prefix.bits;
  const Key key = fromAddress(prefix.address) & maskOf(bits);
  Slot* slot = &root(prefix.address.family);
  while (*slot) {
    Node& node = **slot;
    const int common = std::min({commonBits(node.key, key), node.bits, bits});
    if (common == node.bits && common == bits) {
      if (!node.owner) ++size_;
      node.owner = owner;
      return;
    }
    if (common == node.bits) {  // the node is a shorter prefix of ours: descend
      slot = &node.child[bitAt(key, node.bits)];
      continue;
    }
    ++size_;
    Slot fresh = makeNode(key, bits, owner);
    if (common == bits) {  // ours is a shorter prefix of the node's: goes above it
      fresh->child[bitAt(node.key, bits)] = std::move(*slot);
      *slot = std::move(fresh);
      return;
    }
    // The two part after `common` bits: a branch node without owner joins them.
    Slot branch = makeNode(key, common, std::nullopt);
    branch->child[bitAt(node.key, common)] = std::move(*slot);
    branch->child[bitAt(key, common)] = std::move(fresh);
    *slot = std::move(branch);
    return;
  }
  ++size_;
  *slot = makeNode(key, bits, owner);
}

template <class Handle>
const Handle* AllowedIps<Handle>::lookup(IpFamily family, const uint8_t* data) const {
  const prefix_key::Key key = prefix_key::fromBytes(family, data);
  const Handle* best = nullptr;
  const Node* node = root(family).get();
  while (node && prefix_key::commonBits(key, node->key) >= node->bits) {
    if (node->owner) best = &*node->owner;
    node = node->child[prefix_key::bitAt(key, node->bits)].get();
  }
  return best;
}

template <class Handle>
bool AllowedIps<Handle>::remove(const IpPrefix& prefix, const Handle& owner) {
  const prefix_key::Key key = prefix_key::fromAddress(prefix.address) & prefix_key::maskOf(prefix.bits);
  if (!removeBelow(root(prefix.address.family), key, prefix.bits, owner)) return false;
  --size_;
  return true;
}

template <class Handle>
bool AllowedIps<Handle>::removeBelow(Slot& slot, const prefix_key::Key& key, int bits,
                                     const Handle& owner) {
  Node* node = slot.get();
  if (!node || node->bits > bits || prefix_key::commonBits(node->key, key) < node->bits) return false;
  if (node->bits < bits) {
    if (!removeBelow(node->child[prefix_key::bitAt(key, node->bits)], key, bits, owner)) return false;
  } else {
    if (!node->owner || !(*node->owner == owner)) return false;
    node->owner.reset();
  }
  collapse(slot);
  return true;
}

template <class Handle>
void AllowedIps<Handle>::removeAll(const Handle& owner) {
  size_ -= removeAllBelow(v4_, owner) + removeAllBelow(v6_, owner);
}

template <class Handle>
std::size_t AllowedIps<Handle>::removeAllBelow(Slot& slot, const Handle& owner) {
  if (!slot) return 0;
  std::size_t removed = removeAllBelow(slot->child[0], owner) + removeAllBelow(slot->child[1], owner);
  if (slot->owner && *slot->owner == owner) {
    slot->owner.reset();
    ++removed;
  }
  collapse(slot);
  return removed;
}

// Keeps the trie minimal after a removal below or at `slot`: a node without
// owner survives only as the branch point of two children.
template <class Handle>
void AllowedIps<Handle>::collapse(Slot& slot) {
  Node& node = *slot;
  if (node.owner || (node.child[0] && node.child[1])) return;
  Slot only = std::move(node.child[node.child[0] ? 0 : 1]);
  slot = std::move(only);
}

template <class Handle>
void AllowedIps<Handle>::clear() {
  v4_.reset();
  v6_.reset();
  size_ = 0;
}

template <class Handle>
std::vector<IpPrefix> AllowedIps<Handle>::prefixesOf(const Handle& owner) const {
  std::vector<IpPrefix> out;
  collect(v4_.get(), IpFamily::v4, owner, out);
  collect(v6_.get(), IpFamily::v6, owner, out);
  return out;
}

// Pre-order, child 0 before child 1: the order of the prefixes' bit strings.
template <class Handle>
void AllowedIps<Handle>::collect(const Node* node, IpFamily family, const Handle& owner,
                                 std::vector<IpPrefix>& out) {
  if (!node) return;
  if (node->owner && *node->owner == owner) {
    out.push_back(IpPrefix{prefix_key::toAddress(node->key, family), node->bits});
  }
  collect(node->child[0].get(), family, owner, out);
  collect(node->child[1].get(), family, owner, out);
}

}  // namespace wg
