/*
 * Builds each log line completely in memory, then writes it to the descriptor under the lock.
 * printf formats its text and hands it to print, so both share one path.
 */
#include "src/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

std::string logLine(std::time_t when, std::string_view message) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(logPrefix);
  line.append(stamp, n);
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

Logger::Logger(int fd) : fd_(fd) {
  tzset();  // local time follows TZ as the process found it
}

void Logger::print(std::string_view message) {
  std::string line = logLine(std::time(nullptr), message);
  std::lock_guard<std::mutex> hold(mu_);
  std::string_view rest = line;
  // write may take only part of the line, so the loop continues with the remainder, still holding
  // the lock.
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void Logger::printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // The measuring pass uses up its argument list, so the second pass needs its own.
  va_copy(copy, args);
  int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string message;
  if (size > 0) {
    // vsnprintf also writes a terminating null; the extra byte holds it until pop_back drops it.
    message.resize(static_cast<size_t>(size) + 1);
    std::vsnprintf(message.data(), message.size(), format, args);
    message.pop_back();
  }
  va_end(args);
  print(message);
}
