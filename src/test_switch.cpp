#include "src/test_switch.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>

bool testSwitchOn() {
  const char* value = std::getenv(testSwitchVariable);
  return value != nullptr && std::string_view(value) == "1";
}

std::chrono::milliseconds shortenedForTests(const char* name, std::chrono::milliseconds limit) {
  if (!testSwitchOn()) return limit;
  const char* text = std::getenv(name);
  if (text == nullptr) return limit;
  std::string_view digits(text);
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
  if (ec != std::errc() || end != digits.data() + digits.size() || ms <= 0 || ms >= limit.count()) {
    return limit;
  }
  return std::chrono::milliseconds{ms};
}
