#include "src/logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/unit/temp_folder.hpp"

using namespace std::chrono_literals;

namespace {

// Sets TZ for the test's lifetime and puts the old value back afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_.empty()) unsetenv("TZ");
    else setenv("TZ", old_.c_str(), 1);
    tzset();
  }

 private:
  std::string old_;
};

constexpr std::time_t kMoment = 1796638272;  // 2026-12-07T10:11:12Z

}  // namespace

TEST(LogLine, HasPrefixLocalDateAndTimeAndOneNewline) {
  ScopedTimeZone utc("UTC0");
  EXPECT_EQ(logLine(kMoment, "version 2026.12.7 listening on 127.0.0.1:51829"),
            "velmo-network-helper: 2026/12/07 10:11:12 version 2026.12.7 listening on "
            "127.0.0.1:51829\n");
  // Text that already ends in a newline gets no second one.
  EXPECT_EQ(logLine(kMoment, "down: utun4\n"), "velmo-network-helper: 2026/12/07 10:11:12 down: utun4\n");
  EXPECT_EQ(logLine(kMoment, ""), "velmo-network-helper: 2026/12/07 10:11:12 \n");
}

TEST(LogLine, FollowsTheTimeZone) {
  ScopedTimeZone ahead("XYZ-14");  // 14 hours east of UTC: the next day
  EXPECT_EQ(logLine(kMoment, "x"), "velmo-network-helper: 2026/12/08 00:11:12 x\n");
}

TEST(Logger, WritesWholeLinesFromManyThreads) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  constexpr int kThreads = 4, kLines = 200;
  std::string received;
  // Must drain while the writers run: 800 lines of over 340 bytes exceed a usual pipe buffer, so
  // writers would block and their joins never return.
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, n);
  });
  {
    Logger log(fds[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&log, t] {
        for (int i = 0; i < kLines; ++i) log.printf("writer %d line %d %s", t, i, std::string(300, 'x').c_str());
      });
    }
    for (auto& w : writers) w.join();
  }
  // The reader's loop ends only at end of file, so the write end has to close before the join.
  close(fds[1]);
  reader.join();
  close(fds[0]);

  const std::regex form("velmo-network-helper: \\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d "
                         "(writer \\d+ line \\d+) x{300}");
  std::istringstream lines(received);
  std::string line;
  std::set<std::string> seen;
  while (std::getline(lines, line)) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, form)) << line;
    seen.insert(match[1]);
  }
  // 4 writers times 200 lines gives 800 distinct pairs; a lost line would leave fewer.
  EXPECT_EQ(seen.size(), size_t{kThreads * kLines});
}

namespace {

// The messages of the log lines in `text`, one per line, without prefix
// and time stamp.
std::string messagesIn(const std::string& text) {
  std::istringstream lines(text);
  std::string line, messages;
  const size_t stamp = logPrefix.size() + std::string_view("2026/12/07 10:11:12 ").size();
  while (std::getline(lines, line)) messages += (line.size() > stamp ? line.substr(stamp) : "?" + line) + "\n";
  return messages;
}

using unittest::contentOf;

class FollowedLog : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { close(fd_); }
  // What newsyslog does: the log renamed to `to`, and (unless told not to)
  // a new empty file put at its path.
  void rotate(const std::string& to, bool createNew = true) {
    ASSERT_EQ(rename(path_.c_str(), folder_.at(to).c_str()), 0);
    if (createNew) std::ofstream(path_).flush();
  }
  std::string messages(const std::string& name = "helper.log") { return messagesIn(contentOf(folder_.at(name))); }
  // Past the logger's check interval.
  static void letCheckPass() { std::this_thread::sleep_for(kCheckEvery + 50ms); }

  static constexpr std::chrono::milliseconds kCheckEvery = 100ms;
  unittest::TempFolder folder_;
  const std::string path_ = folder_.at("helper.log");
  int fd_ = -1;
};

}  // namespace

// newsyslog renames the log away, every time it rotates: each rotation must
// send the lines that follow into the new file, not just the first.
TEST_F(FollowedLog, EveryRotationSendsTheNextLinesToTheFileAtThePath) {
  Logger log(fd_);
  ASSERT_TRUE(log.follow(path_, kCheckEvery));
  log.print("one");
  rotate("helper.log.0");
  log.print("two, before the next check");  // at most one look per interval
  letCheckPass();
  log.print("three");
  rotate("helper.log.1");
  letCheckPass();
  log.print("four");
  EXPECT_EQ(messages("helper.log.0"), "one\ntwo, before the next check\n");
  EXPECT_EQ(messages("helper.log.1"), "three\n");
  EXPECT_EQ(messages(), "four\n");
}

TEST_F(FollowedLog, ARemovedLogIsMadeAgainWithMode0644) {
  Logger log(fd_);
  ASSERT_TRUE(log.follow(path_, kCheckEvery));
  ASSERT_EQ(unlink(path_.c_str()), 0);
  mode_t old = umask(077);
  letCheckPass();
  log.print("after the removal");
  umask(old);
  EXPECT_EQ(messages(), "after the removal\n");
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Whatever is planted at the path, the logger writes through no link and
// into nothing but a regular file: it goes on where it wrote, and says so once.
TEST_F(FollowedLog, ALinkOrAFifoAtThePathIsRefusedOnce) {
  for (const char* planted : {"link", "fifo"}) {
    SCOPED_TRACE(planted);
    const std::string victim = folder_.at("victim");
    std::ofstream(victim).flush();
    Logger log(fd_);
    ASSERT_TRUE(log.follow(path_, kCheckEvery));
    rotate("helper.log.0", false);
    int reader = -1;  // a FIFO with a reader takes a writer at once
    if (std::string(planted) == "link") {
      ASSERT_EQ(symlink(victim.c_str(), path_.c_str()), 0);
    } else {
      ASSERT_EQ(mkfifo(path_.c_str(), 0644), 0);
      reader = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0);
    }
    letCheckPass();
    log.print("first after");
    letCheckPass();
    log.print("second after");
    if (reader >= 0) {
      char byte;
      EXPECT_LE(read(reader, &byte, 1), 0) << "a line went into the FIFO";
      close(reader);
    }
    std::string written = messages("helper.log.0");
    EXPECT_EQ(written.find("first after\nsecond after\n"), written.size() - 25) << written;
    EXPECT_EQ(written.rfind("log: open " + path_ + ": ", 0), 0u) << written;
    EXPECT_NE(written.find("; writing on to the file that was there\nfirst after"), std::string::npos) << written;
    EXPECT_EQ(contentOf(victim), "");
    // The next round starts from a log at the path again.
    ASSERT_EQ(unlink(path_.c_str()), 0);
    ASSERT_EQ(rename(folder_.at("helper.log.0").c_str(), path_.c_str()), 0);
    ASSERT_EQ(ftruncate(fd_, 0), 0);
  }
}

TEST_F(FollowedLog, ADescriptorThatIsNotTheFileAtThePathIsLeftAlone) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Logger piped(fds[1]);
  EXPECT_FALSE(piped.follow(path_, kCheckEvery));
  close(fds[0]);
  close(fds[1]);
  Logger other(fd_);
  EXPECT_FALSE(other.follow(folder_.at("another.log"), kCheckEvery));
  ASSERT_EQ(symlink(path_.c_str(), folder_.at("link.log").c_str()), 0);
  EXPECT_FALSE(other.follow(folder_.at("link.log"), kCheckEvery));  // the link, not the file
}
