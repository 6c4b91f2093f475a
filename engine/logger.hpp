// The engine's logger: two printf-style functions, verbose and error. Callers
// give sinks for formatted lines; an empty sink discards. Nothing secret (keys,
// plaintext) is ever passed here. Copies share one rate limiter.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "engine/line_rate_limiter.hpp"
#include "engine/time_source.hpp"

namespace wg {

class Logger {
 public:
  using Sink = std::function<void(const std::string& line)>;

  Logger() = default;
  Logger(Sink verbose, Sink error) : verbose_(std::move(verbose)), error_(std::move(error)) {}

  // From now on an error line identical to one written less than a second
  // ago (on `time`, which must outlive this logger and its copies) is held
  // back, and counted in the next one that passes.
  void limitRepeatedErrors(const TimeSource& time) {
    errorLimit_ = std::make_shared<LineRateLimiter>();
    time_ = &time;
  }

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
    std::string line = format_(format, args);
    va_end(args);
    if (!errorLimit_) return error_(line);
    if (std::optional<std::string> admitted = errorLimit_->admit(line, time_->now())) error_(*admitted);
  }

 private:
  static std::string format_(const char* format, va_list args) {
    char buffer[512];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    return buffer;
  }

  Sink verbose_;
  Sink error_;
  std::shared_ptr<LineRateLimiter> errorLimit_;
  const TimeSource* time_ = nullptr;
};

}  // namespace wg
