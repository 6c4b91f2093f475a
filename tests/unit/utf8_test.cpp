/*
 * Checks the decoding of one character at the start of a string, and the replacement of bytes that
 * do not decode. A failed decode gives length 0 and code point 0, just like an empty string.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

TEST(Utf8, DecodesValidSequencesAndRefusesMalformedOnes) {
  struct Case { std::string in; char32_t codePoint; size_t length; } cases[] = {
      {"a", U'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"", 0, 0},
      {"\x80", 0, 0},              // lone continuation byte
      {"\xc3", 0, 0},              // cut off
      {"\xc3(", 0, 0},
      {"\xc1\xbf", 0, 0},          // overlong
      {"\xe0\x80\xaf", 0, 0},      // overlong
      {"\xed\xbf\xbf", 0, 0},      // surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", 0, 0},
  };
  for (const auto& c : cases) {
    Utf8Char ch = decodeUtf8(c.in);
    EXPECT_EQ(ch.length, c.length) << c.in;
    EXPECT_EQ(ch.codePoint, c.codePoint) << c.in;
  }
}

TEST(Utf8, ReplacesEachInvalidByteWithU_FFFD) {
  EXPECT_EQ(replaceInvalidUtf8("caf\xc3\xa9"), "caf\xc3\xa9");
  // The cut-off pair \xe2\x82 becomes two replacement characters, one for each byte, not one for
  // the sequence.
  EXPECT_EQ(replaceInvalidUtf8("a\xff" "b\xe2\x82"), "a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd");
}
