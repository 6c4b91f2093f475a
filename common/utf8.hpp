// UTF-8 reading for texts that come from outside and may be malformed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct Utf8Char {
  char32_t codePoint = 0;
  size_t length = 0;  // bytes; 0 when the text does not start with a valid sequence
};

// The character at the start of `text`. Overlong forms, surrogates, code points
// above U+10FFFF and cut-off sequences are not valid; neither is an empty text.
Utf8Char decodeUtf8(std::string_view text);

// `text` with every byte that does not start a valid sequence (and is not part
// of one) replaced by U+FFFD.
std::string replaceInvalidUtf8(std::string_view text);
