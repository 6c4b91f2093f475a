// Plain decimal numbers as configuration and address texts write them.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>

namespace wg {

// The whole of `text` as a decimal number of type T: digits only (a leading
// "-" for a signed T), no sign "+", no white space, within T's range.
template <class T>
std::optional<T> parseDecimal(std::string_view text) {
  T value{};
  const char* end = text.data() + text.size();
  auto [stop, fault] = std::from_chars(text.data(), end, value);
  if (text.empty() || fault != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace wg
