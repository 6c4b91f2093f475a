/*
 * Checks the steps an install is built from: finding the user id in the arguments, writing the
 * secret as text, putting a copy of the running program in place and telling that program's
 * absolute path. The parsing and text functions are compared with literal results. The copy test
 * works on real files: it writes a source and a destination into a temporary folder, hands over an
 * open descriptor, commits the replacement if one is returned, then reads the destination back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "src/executable_path.hpp"
#include "src/install.hpp"
#include "src/service_texts.hpp"
#include "tests/unit/mach_o_images.hpp"

namespace {

using namespace mach_o_images;

// One leading plus and leading zeros are allowed, and the digits stay decimal: "000501" is 501,
// not an octal number. The largest id accepted is 4294967294, one below the all-ones value refused
// in the next test.
TEST(ParseUserId, AcceptsPositiveDecimalsThatNameAUser) {
  struct Case { std::string text; uid_t user; } cases[] = {
      {"501", 501}, {"+501", 501}, {"000501", 501}, {"+0001", 1}, {"4294967294", 4294967294u},
  };
  for (const auto& c : cases) EXPECT_EQ(parseUserId(c.text), c.user) << c.text;
}

// Zero is refused in each spelling, so root cannot be named. The whole text must be the number:
// spaces, trailing letters, a second sign and hexadecimal or exponent forms yield nullopt instead
// of the digits read so far.
TEST(ParseUserId, RefusesEverythingElse) {
  for (std::string text : {"", "0", "-0", "+0", "-501", "+", "-", "++5", "+-5", " 501", "501 ", "5o1", "501abc",
                           "abc", "0x1f5", "1e3", "--user=501",
                           "4294967295",            // all ones: chown's "leave the owner unchanged"
                           "4294967296",            // beyond uid_t
                           "9223372036854775807",   // the largest 64-bit value, beyond uid_t
                           "9223372036854775808"})  // beyond 64 bits
    EXPECT_EQ(parseUserId(text), std::nullopt) << text;
}

// Scanning moves one argument at a time, not one pair at a time. In "--user --user 7" the first
// flag takes "--user" as its value, then the second takes "7", and the later pair wins. A final
// flag without a value leaves the earlier result standing.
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
  // The vectors have no null pointer at the end, unlike a real argv, so the count alone bounds the
  // scan.
  for (const auto& c : cases)
    EXPECT_EQ(userTextFromArguments(int(c.args.size()), c.args.data()), c.user) << c.args.size();
}

TEST(ServiceTexts, TokenIsLowercaseHexHighNibbleFirstAndANewline) {
  std::array<unsigned char, 32> secret{};
  // The cast keeps the low eight bits: byte 0 is 0x0F, byte 1 is 0x20, and byte 15 is 0xFF + 0x0F
  // = 0x10E, kept as 0x0E. Bytes below 0x10 show that the leading zero digit is written, and 0F
  // also tells the nibble order apart.
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<unsigned char>(i * 0x11 + 0x0F);
  EXPECT_EQ(tokenText(secret),
            "0f20314253647586"
            "97a8b9cadbecfd0e"
            "1f30415263748596"
            "a7b8c9daebfc0d1e\n");
}

// A file that cannot be opened reads as an empty string, which differs from each content expected
// below.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// caller opens it again.
void writeAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The copy install makes of the running program, read back before it goes
// into place: whatever the source holds by the time it is copied (another
// build written into it after openRunningProgram checked it), only the
// running program's image is installed.
TEST(CopyRunningProgram, InstallsOnlyACopyThatCarriesTheRunningImage) {
  if (geteuid() != 0) GTEST_SKIP() << "the copy is given to root";
  const MachOIdentity running{arm64, 0, uuidOf(1)};
  const std::string thisBuild = image(arm64, 0, uuidOf(1));
  // The message names the path passed to copyRunningProgram, although the descriptor belongs to a
  // file in the temporary folder.
  const std::string refused = "/src/helper is not the running program (another build was put in its place); "
                              "run install again from the program you mean to install";
  struct Case {
    const char* name;
    std::string source;
    // Without a value nothing is compared, so even a script is installed. With one, CPU type and
    // UUID must match in the same slice: an x86_64 slice carrying the running UUID does not make
    // up for a different arm64 slice.
    std::optional<MachOIdentity> running;
    bool installed;
  } cases[] = {
      {"this build", thisBuild, running, true},
      {"this build's slice of a universal file",
       universal({{x86_64, image(x86_64, 3, uuidOf(9))}, {arm64, thisBuild}}), running, true},
      {"another build", image(arm64, 0, uuidOf(2)), running, false},
      {"another build for this CPU beside this build for another", universal({{arm64, image(arm64, 0, uuidOf(2))},
                                                                              {x86_64, image(x86_64, 3, uuidOf(1))}}),
       running, false},
      {"a script", "#!/bin/sh\necho impostor\n", running, false},
      {"no image to compare with (Linux copies the running image itself)", "#!/bin/sh\n", std::nullopt, true},
  };
  for (const Case& c : cases) {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array, set afresh
    // for each case.
    char folder[] = "/tmp/velmo-copy-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string source = std::string(folder) + "/source", destination = std::string(folder) + "/helper";
    writeAll(source, c.source);
    writeAll(destination, "the program installed before");
    int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Error err;
    {
      // The replacement lives only in this block, so its destructor has run before the files are
      // examined. The error kept is either the copy's refusal or the result of the commit.
      Result<Replacement> copy = copyRunningProgram(fd, "/src/helper", destination, c.running);
      err = copy.ok() ? copy->commit() : copy.error();
    }
    close(fd);
    EXPECT_EQ(err.text(), c.installed ? "" : refused) << c.name;
    EXPECT_EQ(readAll(destination), c.installed ? c.source : "the program installed before") << c.name;
    // Neither an installed nor a refused copy may leave the intermediate file behind.
    EXPECT_FALSE(std::filesystem::exists(destination + ".new")) << c.name;
    struct stat st {};
    ASSERT_EQ(stat(destination.c_str(), &st), 0);
    if (c.installed) {
      // The mask includes the set-id and sticky bits, so the mode must be exactly 0755. After a
      // refusal the old file's mode depends on the umask and is not compared.
      EXPECT_EQ(st.st_mode & 07777, 0755u) << c.name;
    }
    std::filesystem::remove_all(folder);
  }
}

// The join is textual: one leading "./" is dropped if something follows it, while a second "./"
// and any ".." stay in the path.
TEST(AbsolutePath, PutsTheStartDirectoryInFrontOfARelativePath) {
  EXPECT_EQ(absolutePath("helper", "/home/a"), "/home/a/helper");
  EXPECT_EQ(absolutePath("./helper", "/home/a"), "/home/a/helper");
  EXPECT_EQ(absolutePath("././helper", "/home/a"), "/home/a/./helper");
  EXPECT_EQ(absolutePath("./", "/home/a"), "/home/a/./");
  EXPECT_EQ(absolutePath("../bin/helper", "/home/a"), "/home/a/../bin/helper");
}

TEST(ExecutablePath, IsTheAbsolutePathOfThisProgram) {
  Result<std::string> path = executablePath();
  ASSERT_TRUE(path.ok()) << path.error().text();
  // Holds only while the test binary is called unit_tests.
  EXPECT_EQ(path->substr(path->rfind('/')), "/unit_tests");
  EXPECT_EQ(path->front(), '/');
}

}  // namespace
