// Small text utilities shared by the helper's units.
#pragma once

#include <string>
#include <string_view>

// Removes leading and trailing white space: ASCII space, tab, line feed,
// vertical tab, form feed, carriage return, and the other Unicode white-space
// characters (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000), read as UTF-8. Bytes that are not valid UTF-8 are kept.
std::string_view trimSpace(std::string_view text);

// The digits of lowercase hexadecimal, by value.
inline constexpr std::string_view lowerHexDigits = "0123456789abcdef";

// Whether `first` and then `second` appear as two consecutive words of
// `text`, words being separated by ASCII spaces, tabs and line ends: how a
// value is found in the output of ip(8) and ifconfig(8) ("mtu 1420").
bool hasAdjacentWords(std::string_view text, std::string_view first, std::string_view second);
