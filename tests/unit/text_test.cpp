#include "src/text.hpp"

#include <gtest/gtest.h>

TEST(TrimSpace, RemovesAsciiAndUnicodeWhiteSpaceAtBothEnds) {
  struct Case { std::string in, out; } cases[] = {
      {"", ""},
      {" \t\n\v\f\rabc \t\n\v\f\r", "abc"},
      {"a b", "a b"},
      {"\xC2\xA0" "abc" "\xC2\x85", "abc"},                      // U+00A0, U+0085
      {"\xE3\x80\x80" "abc" "\xE2\x80\xA8\xE2\x80\x8A", "abc"},  // U+3000 | U+2028 U+200A
      {"\xE2\x80\x8B" "abc", "\xE2\x80\x8B" "abc"},              // U+200B is not white space
      {"\xC2" "abc\xA0", "\xC2" "abc\xA0"},                      // broken UTF-8 is kept
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.out) << c.in;
}

// How the host layer reads a value out of ip(8) and ifconfig(8): the words
// must be whole and next to each other.
TEST(HasAdjacentWords, MatchesWholeNeighbouringWordsOnly) {
  struct Case { std::string text; bool found; } cases[] = {
      {"utun4: flags=8051<UP> mtu 1280", true},
      {"mtu 1280\n", true},
      {"x\tmtu\n1280 y", true},
      {"mtu 12800", false},
      {"nomtu 1280", false},
      {"mtu  qdisc 1280", false},
      {"1280 mtu", false},
      {"mtu", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasAdjacentWords(c.text, "mtu", "1280"), c.found) << c.text;
}
