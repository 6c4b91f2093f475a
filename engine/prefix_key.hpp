// Addresses as 128-bit numbers for the allowed-IPs trie: the first address
// byte is the most significant, and an IPv4 address fills the top 32 bits,
// so prefixes of both families are compared with the same few word
// operations.
#pragma once

#include <cstdint>

#include "engine/base/ip.hpp"

namespace wg::prefix_key {

struct Key {
  uint64_t hi = 0;
  uint64_t lo = 0;
  bool operator==(const Key&) const = default;
};

inline uint64_t loadBigEndian(const uint8_t* p, int count) {
  uint64_t v = 0;
  for (int i = 0; i < count; ++i) v = (v << 8) | p[i];
  return v;
}

// `data` is 4 bytes for v4, 16 for v6.
inline Key fromBytes(IpFamily family, const uint8_t* data) {
  if (family == IpFamily::v4) return {loadBigEndian(data, 4) << 32, 0};
  return {loadBigEndian(data, 8), loadBigEndian(data + 8, 8)};
}

inline Key fromAddress(const IpAddress& address) {
  return fromBytes(address.family, address.bytes.data());
}

inline IpAddress toAddress(const Key& key, IpFamily family) {
  IpAddress address;
  address.family = family;
  for (int i = 0; i < 8; ++i) {
    address.bytes[i] = uint8_t(key.hi >> (56 - 8 * i));
    address.bytes[8 + i] = uint8_t(key.lo >> (56 - 8 * i));
  }
  return address;
}

// The mask of the first `bits` bits (0 to 128).
inline Key maskOf(int bits) {
  auto word = [](int n) { return n <= 0 ? 0 : n >= 64 ? ~uint64_t(0) : ~uint64_t(0) << (64 - n); };
  return {word(bits), word(bits - 64)};
}

inline Key operator&(const Key& a, const Key& b) { return {a.hi & b.hi, a.lo & b.lo}; }

// How many leading bits `a` and `b` share (0 to 128).
inline int commonBits(const Key& a, const Key& b) {
  if (uint64_t d = a.hi ^ b.hi) return __builtin_clzll(d);
  if (uint64_t d = a.lo ^ b.lo) return 64 + __builtin_clzll(d);
  return 128;
}

// The bit at `position` (0 is the most significant); 0 past the end.
inline int bitAt(const Key& key, int position) {
  if (position < 64) return int(key.hi >> (63 - position)) & 1;
  if (position < 128) return int(key.lo >> (127 - position)) & 1;
  return 0;
}

}  // namespace wg::prefix_key
