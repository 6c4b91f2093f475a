/*
 * Converts keys to and from hex and tests them without stopping early at a differing or nonzero
 * byte, wiping each Key's bytes at destruction.
 */
#include <openssl/crypto.h>

#include "engine/uapi/uapi.hpp"

namespace wg::uapi {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Key::~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

std::optional<Key> Key::fromHex(std::string_view text) {
  Key key;
  if (text.size() != 2 * key.bytes.size()) return std::nullopt;
  for (size_t i = 0; i < key.bytes.size(); ++i) {
    const int high = hexValue(text[2 * i]);
    const int low = hexValue(text[2 * i + 1]);
    // Checked before the digits are joined, since -1 would corrupt the byte. "a7" gives 10 << 4 |
    // 7 = 167.
    if (high < 0 || low < 0) return std::nullopt;
    key.bytes[i] = uint8_t(high << 4 | low);
  }
  return key;
}

std::string Key::hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(2 * bytes.size(), '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return text;
}

bool Key::isZero() const {
  uint8_t any = 0;
  // Reads all the bytes, so the time does not tell where a nonzero one is.
  for (uint8_t b : bytes) any |= b;
  return any == 0;
}

bool Key::operator==(const Key& other) const {
  return CRYPTO_memcmp(bytes.data(), other.bytes.data(), bytes.size()) == 0;
}

}  // namespace wg::uapi
