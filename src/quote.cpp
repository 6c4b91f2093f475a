#include "src/quote.hpp"

#include <cstdint>

#include "common/utf8.hpp"
#include "src/text.hpp"
#include "src/unicode_printable.hpp"

namespace {

// A backslash, `kind` and `digits` lowercase hex digits of `value`.
void appendHexEscape(std::string& out, char kind, uint32_t value, int digits) {
  out += '\\';
  out += kind;
  // Starts at the highest digit and keeps leading zeros: value 0x7 with two digits uses shifts 4
  // and 0 and gives 07.
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += lowerHexDigits[(value >> shift) & 0xF];
}

// The short escape of a control character, or 0 when it has none.
char shortEscape(char32_t c) {
  switch (c) {
    case '\a': return 'a';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    case '\v': return 'v';
    default: return 0;
  }
}

}  // namespace

std::string quotedText(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    Utf8Char ch = decodeUtf8(text);
    if (ch.length == 0) {
      appendHexEscape(out, 'x', static_cast<unsigned char>(text[0]), 2);
      // Drops one byte only, so a valid character right after a bad byte is still found.
      text.remove_prefix(1);
      continue;
    }
    char32_t c = ch.codePoint;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (isPrintable(c)) {
      out += text.substr(0, ch.length);
    } else if (char e = shortEscape(c)) {
      out += '\\';
      out += e;
    } else if (c < 0x20 || c == 0x7F) {
      appendHexEscape(out, 'x', c, 2);
    } else if (c < 0x10000) {
      appendHexEscape(out, 'u', c, 4);
    } else {
      appendHexEscape(out, 'U', c, 8);
    }
    text.remove_prefix(ch.length);
  }
  out += '"';
  return out;
}
