#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "adapters/process.hpp"
#include "src/platform.hpp"

using namespace std::chrono_literals;

namespace {

const std::string shell = "/bin/sh";

// Whether no process has the id `pid` within two seconds: a killed
// grandchild is gone once init has reaped it.
bool goneSoon(pid_t pid) {
  for (int i = 0; i < 200; ++i, std::this_thread::sleep_for(10ms))
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  return false;
}

// The error text of sh running `script` with /bin/sh -c.
std::string shText(const std::string& script) { return sh(shell, {"-c", script}).text(); }

TEST(Sh, SucceedsWhenTheProgramExitsWithZeroAndHandsBackItsOutput) {
  EXPECT_FALSE(sh(shell, {"-c", "echo discarded; echo discarded >&2"}));
  // route(8) reports a refusal this way: status 0, the reason on its output.
  Result<std::string> output = runProgram(shell, {"-c", "echo out; echo err >&2"});
  ASSERT_TRUE(output.ok()) << output.error().text();
  EXPECT_EQ(*output, "out\nerr\n");
  EXPECT_EQ(runProgram(shell, {"-c", "echo out; exit 4"}).error().text(),
            "/bin/sh [-c echo out; exit 4]: exit status 4 out\n");
}

// Apple's strsignal numbers its words ("Killed: 9"); both systems read alike.
TEST(Sh, SignalWordsAreTheSystemsWithoutANumber) {
  struct Case { std::string system, words; } cases[] = {
      {"Killed", "killed"},         {"Killed: 9", "killed"},
      {"Terminated: 15", "terminated"}, {"Segmentation fault: 11", "segmentation fault"},
      {"Unknown signal: 99", "unknown signal"}, {"Real-time signal 3", "real-time signal 3"},
      {"Odd: words", "odd: words"},  {"Trailing: ", "trailing: "},
  };
  for (const auto& c : cases) EXPECT_EQ(signalWords(c.system), c.words) << c.system;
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

// Nothing of the daemon's environment reaches a child, whichever way it is run.
TEST(Sh, ProgramGetsOnlyTheFixedEnvironmentAndOurWorkingDirectory) {
  ASSERT_EQ(setenv("VELMO_SH_TEST", "from the helper", 1), 0);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  auto run = runCapturingOutput("/usr/bin/env", {});
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->output, "PATH=/usr/bin:/bin:/usr/sbin:/sbin\n");
  EXPECT_EQ(sh(shell, {"-c", "pwd -P; exit 1"}).text(),
            "/bin/sh [-c pwd -P; exit 1]: exit status 1 " + std::string(cwd) + "\n");
  auto quiet = runQuietly(shell, {"-c", "[ -z \"$VELMO_SH_TEST$HOME\" ] && [ \"$PATH\" = /usr/bin:/bin:/usr/sbin:/sbin ]"});
  ASSERT_TRUE(quiet.ok());
  EXPECT_TRUE(quiet->succeeded()) << quiet->text();
  unsetenv("VELMO_SH_TEST");
}

// A program past its limit is killed with what it started, reaped, and
// reported as a failure that names the limit; what it wrote is kept.
TEST(Sh, ProgramPastItsTimeLimitIsKilledAndReaped) {
  auto start = std::chrono::steady_clock::now();
  auto run = runCapturingOutput(shell, {"-c", "sleep 30 & echo $!; sleep 30"}, Deadline::after(300ms));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(run.ok());
  EXPECT_FALSE(run->end.succeeded());
  EXPECT_EQ(run->end.text(), "timed out after 300ms: signal: killed");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s) << "the background sleep holding the pipe must not keep us waiting";
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "no child left unreaped";
  // The background sleep went with its group; once init has reaped it, no
  // process has its id.
  const pid_t grandchild = std::stoi(run->output);
  EXPECT_TRUE(goneSoon(grandchild)) << "the grandchild " << grandchild << " outlived its time limit";

  auto quiet = runQuietly(shell, {"-c", "sleep 30"}, Deadline::after(200ms, "the change"));
  ASSERT_TRUE(quiet.ok());
  EXPECT_EQ(quiet->text(), "the change timed out after 200ms: signal: killed");
  EXPECT_EQ(Deadline::after(programTimeLimit).timeoutText(), "timed out after 30s");

  auto quick = runCapturingOutput(shell, {"-c", "exit 4"}, Deadline::after(5s));
  ASSERT_TRUE(quick.ok());
  EXPECT_EQ(quick->end.text(), "exit status 4");
}

// The deadline of the change a program runs for ends it sooner than its own
// time limit, with the change's words, and SIGTERM ignored by the program
// and by what it started changes nothing. Past the deadline no program
// starts.
TEST(Sh, ProgramsEndByTheDeadlineOfTheirChange) {
  const Deadline change = Deadline::after(300ms, "the change");
  const std::string script = "trap '' TERM; sleep 30 & echo $!; wait";
  auto start = std::chrono::steady_clock::now();
  Result<std::string> run = runProgram(shell, {"-c", script}, change);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(run.ok());
  const std::string text = run.error().text();
  const std::string expected = "/bin/sh [-c " + script + "]: the change timed out after 300ms: signal: killed ";
  ASSERT_EQ(text.substr(0, expected.size()), expected);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 300ms + killGrace);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "no child left unreaped";
  const pid_t grandchild = std::stoi(text.substr(expected.size()));
  EXPECT_TRUE(goneSoon(grandchild)) << "the grandchild " << grandchild << " outlived the change";

  EXPECT_EQ(sh(shell, {"-c", "exit 0"}).text(), "");
  EXPECT_EQ(runProgram(shell, {"-c", "exit 0"}, change).error().text(),
            "/bin/sh [-c exit 0]: the change timed out after 300ms: not started ");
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
