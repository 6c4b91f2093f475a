/*
 * Calls small text and path helpers directly with fixed inputs: reading a user id, finding its
 * text among the arguments, writing a secret as a token and making a path absolute. Only the last
 * test depends on the running process.
 */
#include <gtest/gtest.h>

#include "src/executable_path.hpp"
#include "src/install.hpp"
#include "src/service_texts.hpp"

namespace {

TEST(ParseUserId, AcceptsPositiveDecimalsThatNameAUser) {
  struct Case { std::string text; uid_t user; } cases[] = {
      {"501", 501}, {"+501", 501}, {"000501", 501}, {"+0001", 1}, {"4294967294", 4294967294u},
  };
  // The result is an optional compared with a plain number, so a refusal counts as a mismatch
  // instead of being dereferenced.
  for (const auto& c : cases) EXPECT_EQ(parseUserId(c.text), c.user) << c.text;
}

TEST(ParseUserId, RefusesEverythingElse) {
  for (std::string text : {"", "0", "-0", "+0", "-501", "+", "-", "++5", "+-5", " 501", "501 ", "5o1", "501abc",
                           "abc", "0x1f5", "1e3", "--user=501",
                           "4294967295",            // all ones: chown's "leave the owner unchanged"
                           "4294967296",            // beyond uid_t
                           "9223372036854775807",   // the largest 64-bit value, beyond uid_t
                           "9223372036854775808"})  // beyond 64 bits
    EXPECT_EQ(parseUserId(text), std::nullopt) << text;
}

TEST(UserTextFromArguments, TakesTheLastUserPairThatHasAValue) {
  struct Case { std::vector<const char*> args; std::string user; } cases[] = {
      {{"helper", "install"}, ""},
      {{"helper", "install", "--user"}, ""},
      {{"helper", "install", "--user=501"}, ""},
      {{"helper", "install", "--user", "501"}, "501"},
      {{"helper", "install", "stray", "--user", "501", "more"}, "501"},
      {{"helper", "install", "--user", "501", "--user", "502"}, "502"},
      {{"helper", "install", "--user", "501", "--user"}, "501"},
      {{"helper", "install", "--user", "--user", "7"}, "7"},  // the value is scanned too
      {{"helper", "install", "--user", "--user"}, "--user"},
      {{"helper", "install", "--USER", "501"}, ""},
      {{"helper", "--user", "501"}, ""},  // scanning starts after the command word
  };
  // A later pair overwrites an earlier one. In `--user --user 7` the first pair yields `--user`,
  // then that value acts as an option itself and yields `7`.
  for (const auto& c : cases)
    EXPECT_EQ(userTextFromArguments(int(c.args.size()), c.args.data()), c.user) << c.args.size();
}

TEST(ServiceTexts, TokenIsLowercaseHexHighNibbleFirstAndANewline) {
  std::array<unsigned char, 32> secret{};
  // The cast keeps the low byte: i = 15 gives 0x10E, stored as 0x0E, and i = 16 gives 0x1F. The
  // first byte, 0x0F, must print as `0f`, which fixes the nibble order.
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<unsigned char>(i * 0x11 + 0x0F);
  EXPECT_EQ(tokenText(secret),
            "0f20314253647586"
            "97a8b9cadbecfd0e"
            "1f30415263748596"
            "a7b8c9daebfc0d1e\n");
}

TEST(AbsolutePath, PutsTheStartDirectoryInFrontOfARelativePath) {
  EXPECT_EQ(absolutePath("helper", "/home/a"), "/home/a/helper");
  EXPECT_EQ(absolutePath("./helper", "/home/a"), "/home/a/helper");
  // Just one leading `./` is removed; the rest is joined as it stands, without resolving further
  // dots.
  EXPECT_EQ(absolutePath("././helper", "/home/a"), "/home/a/./helper");
  EXPECT_EQ(absolutePath("./", "/home/a"), "/home/a/./");
  EXPECT_EQ(absolutePath("../bin/helper", "/home/a"), "/home/a/../bin/helper");
}

TEST(ExecutablePath, IsTheAbsolutePathOfThisProgram) {
  Result<std::string> path = executablePath();
  ASSERT_TRUE(path.ok()) << path.error().text();
  // This ties the test to a binary named unit_tests, so renaming the build target breaks it.
  EXPECT_EQ(path->substr(path->rfind('/')), "/unit_tests");
  EXPECT_EQ(path->front(), '/');
}

}  // namespace
