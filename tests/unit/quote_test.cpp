#include "src/quote.hpp"

#include <gtest/gtest.h>

#include <string>

#include "src/unicode_printable.hpp"

TEST(QuotedText, EscapesWhatDoesNotPrintAndKeepsWhatDoes) {
  struct Case { std::string in, out; } cases[] = {
      {"", R"("")"},
      {"10.1.0.0/16", R"("10.1.0.0/16")"},
      {" 8.8.8.8/8 ", R"(" 8.8.8.8/8 ")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff" "a\xc3", R"("\xffa\xc3")"},                    // bytes that are not UTF-8
      {"\xc0\xaf", R"("\xc0\xaf")"},                         // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                 // a surrogate
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},  // é 日 print as they are
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},          // U+1F600, a symbol
      {"\xc2\x85", R"("\u0085")"},                           // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                           // no-break space is not ASCII space
      {"\xc2\xad", R"("\u00ad")"},                           // soft hyphen, a format character
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbf\xbf", R"("\uffff")"},                       // a noncharacter
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},               // language tag, a format character
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quotedText(c.in), c.out) << c.in;
}

TEST(PrintableRanges, AreSortedDisjointAndSeparated) {
  ASSERT_FALSE(printableRanges.empty());
  for (size_t i = 0; i < printableRanges.size(); ++i) {
    EXPECT_LE(printableRanges[i].first, printableRanges[i].last);
    if (i > 0) {
      EXPECT_GT(printableRanges[i].first, printableRanges[i - 1].last + 1) << i;
    }
  }
  EXPECT_TRUE(isPrintable(U' '));
  EXPECT_TRUE(isPrintable(U'~'));
  EXPECT_TRUE(isPrintable(0x0301));    // combining acute accent, a mark
  EXPECT_TRUE(isPrintable(0x2460));    // circled digit one, a number
  EXPECT_FALSE(isPrintable(U'\x1f'));
  EXPECT_FALSE(isPrintable(0x0378));   // unassigned
  EXPECT_FALSE(isPrintable(0x200B));   // zero width space, a format character
  EXPECT_FALSE(isPrintable(0xE000));   // private use
  EXPECT_FALSE(isPrintable(0x10FFFF));
  EXPECT_FALSE(isPrintable(0x110000));
}
