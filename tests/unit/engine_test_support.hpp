// Shared by the engine's unit tests: hex conversion and the published
// vector files (read at test time from VELMO_VECTORS_DIR).
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "engine/crypto.hpp"

namespace wg::test {

// What a TUN read fails with once its interface is gone: Linux says EBADFD;
// macOS has no such code, and any failure but a temporary one means the same.
#ifdef EBADFD
inline constexpr int interfaceGone = EBADFD;
#else
inline constexpr int interfaceGone = ENXIO;
#endif


inline std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string toHex(std::span<const uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

template <std::size_t N>
std::array<uint8_t, N> arrayFromHex(const std::string& hex) {
  auto bytes = fromHex(hex);
  EXPECT_EQ(bytes.size(), N) << hex;
  std::array<uint8_t, N> out{};
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

inline SymmetricKey keyFromHex(const std::string& hex) { return SymmetricKey(arrayFromHex<KEY_SIZE>(hex)); }

// A key whose every byte is `fill`: distinct fixed keys for tests.
inline PrivateKey fixedKey(uint8_t fill) {
  std::array<uint8_t, KEY_SIZE> bytes;
  bytes.fill(fill);
  return PrivateKey(bytes);
}

// The JSON document of one of the published vector files (tests/vectors).
inline nlohmann::json loadVectors(const std::string& name) {
  std::ifstream in(std::string(VELMO_VECTORS_DIR) + "/" + name);
  EXPECT_TRUE(in.good()) << "cannot read " << name;
  return nlohmann::json::parse(in, nullptr, false);
}

}  // namespace wg::test
