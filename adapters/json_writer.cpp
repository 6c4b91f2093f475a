/*
 * Turns a flat map of texts, booleans and integers into one compact JSON object. jsonText walks
 * the map and passes each key and text value through jsonString, which consumes its input one
 * UTF-8 sequence at a time, sized by validUtf8Length. The functions share no state and report no
 * errors: malformed bytes are replaced, not refused.
 */
#include "adapters/json_writer.hpp"

#include <charconv>

namespace {

// Length of the valid UTF-8 sequence that starts `s` (1 to 4), or 0 when the
// first byte does not start one: overlong forms, surrogates and values above
// U+10FFFF are invalid.
size_t validUtf8Length(std::string_view s) {
  // No bounds check here: b(0) relies on the caller passing a non-empty view, and later bytes are
  // read only after continuation has proved that they exist.
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto continuation = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char lead = b(0);
  if (lead < 0x80) return 1;
  // Leads 0xC0 and 0xC1 could only encode values below 0x80, so the range starts at 0xC2.
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!continuation(1) || !continuation(2)) return 0;
    if (lead == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (lead == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
    if (lead == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (lead == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

void appendEscapedByte(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  out += "\\u00";
  out += hex[c >> 4];
  out += hex[c & 0x0F];
}

}  // namespace

std::string jsonString(std::string_view text) {
  static constexpr std::string_view lineSeparator = "\xE2\x80\xA8";       // U+2028
  static constexpr std::string_view paragraphSeparator = "\xE2\x80\xA9";  // U+2029
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";         // U+FFFD
  std::string out = "\"";
  while (!text.empty()) {
    auto c = static_cast<unsigned char>(text[0]);
    size_t n = validUtf8Length(text);
    // Only the offending byte is consumed, so scanning resumes right after it: E2 80 41 gives two
    // U+FFFD and then A.
    if (n == 0) {
      out += replacement;
      n = 1;
    } else if (n > 1) {
      std::string_view character = text.substr(0, n);
      if (character == lineSeparator) out += "\\u2028";
      else if (character == paragraphSeparator) out += "\\u2029";
      else out += character;
    } else {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case '<': case '>': case '&': appendEscapedByte(out, c); break;
        default:
          if (c < 0x20) appendEscapedByte(out, c);
          else out += static_cast<char>(c);
      }
    }
    text.remove_prefix(n);
  }
  out += '"';
  return out;
}

std::string jsonText(const JsonObject& object) {
  std::string out = "{";
  for (const auto& [key, value] : object) {
    // Until the first member is written, out holds just the brace, so its size tells whether a
    // comma is due.
    if (out.size() > 1) out += ',';
    out += jsonString(key);
    out += ':';
    if (const auto* text = std::get_if<std::string>(&value)) {
      out += jsonString(*text);
    } else if (const auto* flag = std::get_if<bool>(&value)) {
      out += *flag ? "true" : "false";
    } else {
      // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out
      // of room and its error code needs no check.
      char digits[24];
      auto end = std::to_chars(digits, digits + sizeof digits, std::get<int64_t>(value)).ptr;
      out.append(digits, end);
    }
  }
  out += '}';
  return out;
}
