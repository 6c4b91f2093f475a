// The daemon's one log: a line per event on a stream, stamped with the local
// date and time.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

inline constexpr std::string_view logPrefix = "velmo-network-helper: ";

// The line written for `message` at `when`: the prefix, the local date as
// YYYY/MM/DD, the local time as HH:MM:SS (24-hour clock), the message, and a
// newline unless the message already ends in one. Local time follows TZ.
std::string logLine(std::time_t when, std::string_view message);

// Thread-safe: each line goes to the stream in one piece, never interleaved
// with another thread's line. Write failures are ignored. Takes no lock other
// than its own, so it may be called from anywhere, the engine's threads too.
class Logger {
 public:
  // Writes to the open descriptor `fd`, which the logger does not own.
  explicit Logger(int fd);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Keeps writing to the file at `path` when the descriptor is that file
  // (same device and inode, as when launchd opened it for the service):
  // newsyslog renames the file away and a new one takes its place, or
  // someone removes it, while the descriptor would go on writing into the
  // old one. Before a line, at most once every `checkEvery`, the logger looks
  // at `path`; when it no longer names the file written to, it opens `path`
  // (appending; a missing file is created 0644; never through a link, nor
  // onto anything but a regular file) and moves it onto the descriptor with
  // dup2, so the descriptor's number stays (standard error's, which the
  // entry point writes to as well). When that fails the logger writes on
  // where it did and says why once, in a line of its own, until a reopen
  // succeeds. Returns whether it follows `path`; a descriptor that is not
  // that file (a terminal, a pipe) is left alone.
  bool follow(const std::string& path, std::chrono::milliseconds checkEvery = std::chrono::seconds(1));

  void print(std::string_view message);
  // printf-style template and operands.
  void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  void writeLocked(std::string_view line);
  // Reopens the followed path when it names another file or none.
  void reopenIfMovedLocked(std::time_t now);

  int fd_;
  std::mutex mu_;
  // State below is guarded by mu_; path_ is empty unless following.
  std::string path_;
  struct stat file_ {};  // the file written to
  std::chrono::milliseconds checkEvery_{0};
  std::chrono::steady_clock::time_point nextCheck_;
  bool toldReopenFailure_ = false;
};
