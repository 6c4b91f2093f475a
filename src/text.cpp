#include "src/text.hpp"

#include <algorithm>
#include <cstdint>

namespace {

bool isAsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isUnicodeSpace(uint32_t cp) {
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Length in bytes of the white-space character that starts at `s`, or 0.
size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (isAsciiSpace(b(0))) return 1;
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() >= 3 && (b(0) & 0xF0) == 0xE0 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80) {
    // The bytes E3 80 80 give 3 << 12, which is U+3000.
    uint32_t cp = (uint32_t(b(0) & 0x0F) << 12) | (uint32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if (isUnicodeSpace(cp)) return 3;
  }
  return 0;
}

// Length in bytes of the white-space character that ends `s`, or 0.
size_t trailingSpace(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    // The match must fill the whole tail: a space followed by x gives 1 for a tail of 2, so it
    // does not count.
    if (leadingSpace(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  while (size_t n = leadingSpace(text)) text.remove_prefix(n);
  while (size_t n = trailingSpace(text)) text.remove_suffix(n);
  return text;
}

bool hasAdjacentWords(std::string_view text, std::string_view first, std::string_view second) {
  constexpr std::string_view separators = " \t\r\n";
  std::string_view previous;
  for (size_t at = text.find_first_not_of(separators); at != std::string_view::npos;) {
    size_t end = std::min(text.find_first_of(separators, at), text.size());
    std::string_view word = text.substr(at, end - at);
    if (previous == first && word == second) return true;
    previous = word;
    at = text.find_first_not_of(separators, end);
  }
  return false;
}
