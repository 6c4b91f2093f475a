#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "src/platform.hpp"

namespace {

const std::string shell = "/bin/sh";

// The error text of sh running `script` with /bin/sh -c.
std::string shText(const std::string& script) { return sh(shell, {"-c", script}).text(); }

TEST(Sh, SucceedsWhenTheProgramExitsWithZero) {
  EXPECT_FALSE(sh(shell, {"-c", "echo discarded; echo discarded >&2"}));
}

TEST(Sh, ErrorTextCarriesCommandCauseAndOutputUntouched) {
  struct Case { std::string script, text; } cases[] = {
      {"exit 3", "/bin/sh [-c exit 3]: exit status 3 "},
      {"echo 'route: writing to routing socket'; exit 1",
       "/bin/sh [-c echo 'route: writing to routing socket'; exit 1]: exit status 1 "
       "route: writing to routing socket\n"},
      {"printf '  a\\n'; exit 255", "/bin/sh [-c printf '  a\\n'; exit 255]: exit status 255   a\n"},
      // Both streams go into one buffer in the order written.
      {"printf 1; printf 2 >&2; printf 3; printf 4 >&2; exit 1",
       "/bin/sh [-c printf 1; printf 2 >&2; printf 3; printf 4 >&2; exit 1]: exit status 1 1234"},
      {"printf x; kill -KILL $$", "/bin/sh [-c printf x; kill -KILL $$]: signal: killed x"},
      {"kill -TERM $$", "/bin/sh [-c kill -TERM $$]: signal: terminated "},
      {"kill -SEGV $$", "/bin/sh [-c kill -SEGV $$]: signal: segmentation fault "},
      // Standard input is the null device: reading finds its end at once.
      {"read line; echo \"[$?]\"; exit 1", "/bin/sh [-c read line; echo \"[$?]\"; exit 1]: exit status 1 [1]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(shText(c.script), c.text) << c.script;
}

TEST(Sh, EmptyArgumentShowsAsNothingBetweenTwoSpaces) {
  EXPECT_EQ(sh(shell, {"-c", "exit 1", "", "x"}).text(), "/bin/sh [-c exit 1  x]: exit status 1 ");
  EXPECT_EQ(sh(shell, {"-c", "exit 1", ""}).text(), "/bin/sh [-c exit 1 ]: exit status 1 ");
}

TEST(Sh, ProgramThatCannotStartNamesPathAndReason) {
  EXPECT_EQ(sh("/nonexistent/velmo-program", {"a", "b"}).text(),
            "/nonexistent/velmo-program [a b]: start /nonexistent/velmo-program: "
            "no such file or directory ");
  EXPECT_EQ(sh("/dev/null", {}).text(), "/dev/null []: start /dev/null: permission denied ");
}

TEST(Sh, PathIsNotSearchedAndArgumentsAreNotShellWords) {
  EXPECT_EQ(sh("sh", {"-c", "exit 0"}).text(), "sh [-c exit 0]: start sh: no such file or directory ");
  // $HOME reaches the program as those five characters.
  EXPECT_EQ(sh(shell, {"-c", "printf %s \"$1\"; exit 1", "-", "$HOME;x"}).text(),
            "/bin/sh [-c printf %s \"$1\"; exit 1 - $HOME;x]: exit status 1 $HOME;x");
}

TEST(Sh, ProgramGetsOurEnvironmentAndWorkingDirectory) {
  ASSERT_EQ(setenv("VELMO_SH_TEST", "from the helper", 1), 0);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(sh(shell, {"-c", "echo \"$VELMO_SH_TEST\"; pwd -P; exit 1"}).text(),
            "/bin/sh [-c echo \"$VELMO_SH_TEST\"; pwd -P; exit 1]: exit status 1 from the helper\n" +
                std::string(cwd) + "\n");
  unsetenv("VELMO_SH_TEST");
}

// With SIGCHLD ignored the system reaps the child itself: its end is unknown,
// which must not pass for success.
TEST(Sh, ProgramWhoseEndIsUnknownIsAFailure) {
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &previous), 0);
  std::string text = sh(shell, {"-c", "exit 0"}).text();
  sigaction(SIGCHLD, &previous, nullptr);
  EXPECT_EQ(text, "/bin/sh [-c exit 0]: wait for /bin/sh: no child processes ");
}

// The child sees its three standard streams and nothing else: neither a
// close-on-exec descriptor of ours nor the ends of its output pipe.
TEST(Sh, NoDescriptorOfOursReachesTheProgram) {
  int ours = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ours, 3);
  std::string script =
      "n=0; while [ $n -lt 256 ]; do [ -e /dev/fd/$n ] && printf '%s ' $n; n=$((n+1)); done; exit 1";
  std::string text = sh(shell, {"-c", script}).text();
  close(ours);
  EXPECT_EQ(text, "/bin/sh [-c " + script + "]: exit status 1 0 1 2 ");
}

}  // namespace
