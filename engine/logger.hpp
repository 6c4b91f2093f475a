// The engine's logger: two printf-style functions, verbose and error. Callers
// give sinks for formatted lines; an empty sink discards. Nothing secret (keys,
// plaintext) is ever passed here.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>

namespace wg {

class Logger {
 public:
  using Sink = std::function<void(const std::string& line)>;

  Logger() = default;
  Logger(Sink verbose, Sink error) : verbose_(std::move(verbose)), error_(std::move(error)) {}

  void verbosef(const char* format, ...) const __attribute__((format(printf, 2, 3))) {
    if (!verbose_) return;
    va_list args;
    va_start(args, format);
    verbose_(format_(format, args));
    va_end(args);
  }

  void errorf(const char* format, ...) const __attribute__((format(printf, 2, 3))) {
    if (!error_) return;
    va_list args;
    va_start(args, format);
    error_(format_(format, args));
    va_end(args);
  }

 private:
  static std::string format_(const char* format, va_list args) {
    char buffer[512];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    return buffer;
  }

  Sink verbose_;
  Sink error_;
};

}  // namespace wg
