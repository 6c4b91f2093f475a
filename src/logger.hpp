// The daemon's one log: a line per event on a stream, stamped with the local
// date and time.
#pragma once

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

  void print(std::string_view message);
  // printf-style template and operands.
  void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  int fd_;
  std::mutex mu_;
};
