/*
 * Decodes one UTF-8 sequence at the front of a text, and copies whole texts by decoding them step
 * by step, where a decoded length of 0 marks a byte to replace.
 */
#include "common/utf8.hpp"

#include <cstdint>

namespace {

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

}  // namespace

Utf8Char decodeUtf8(std::string_view text) {
  if (text.empty()) return {};
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};

  size_t length;
  char32_t codePoint;
  char32_t smallest;  // anything below is an overlong form
  if ((lead & 0xE0) == 0xC0) {
    length = 2, codePoint = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, codePoint = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, codePoint = lead & 0x07, smallest = 0x10000;
  } else {
    return {};
  }
  if (text.size() < length) return {};
  for (size_t i = 1; i < length; ++i) {
    if (!isContinuation(byte(i))) return {};
    // Each continuation byte adds six bits: C3 A9 starts as 3, then 3 << 6 | 0x29 gives 0xE9.
    codePoint = codePoint << 6 | (byte(i) & 0x3F);
  }
  bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
  if (codePoint < smallest || surrogate || codePoint > 0x10FFFF) return {};
  return {codePoint, length};
}

std::string replaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t length = decodeUtf8(text).length;
    if (length == 0) {
      out += replacementCharacter;
      // Skipping a single byte keeps the loop moving and saves a good character behind a broken
      // lead: E2 41 becomes U+FFFD and "A".
      length = 1;
    } else {
      out += text.substr(0, length);
    }
    text.remove_prefix(length);
  }
  return out;
}
