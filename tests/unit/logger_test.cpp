/*
 * Checks the log line format against a fixed moment, then the logger's output under concurrent
 * writers. The format tests pin the process-wide time zone first, because the expected text is
 * local time. The concurrency test sends everything through a pipe and parses what arrives.
 */
#include "src/logger.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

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
