#include "src/status_report.hpp"

#include <ctime>
#include <limits>

#include "src/daemon.hpp"
#include "src/version.hpp"

namespace {

struct CounterKey {
  std::string_view engine;
  const char* report;
};
constexpr CounterKey counterKeys[] = {
    {"rx_bytes", "rxBytes"},
    {"tx_bytes", "txBytes"},
    {"last_handshake_time_sec", "lastHandshake"},
};

}  // namespace

int64_t parseCounter(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  // Accumulated as a negative number: its range reaches the lower bound.
  constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
  int64_t value = 0;
  bool clamped = false;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    int digit = c - '0';
    if (value < (lowest + digit) / 10) clamped = true;
    if (!clamped) value = value * 10 - digit;
  }
  if (clamped) return negative ? lowest : std::numeric_limits<int64_t>::max();
  if (negative) return value;
  return value == lowest ? std::numeric_limits<int64_t>::max() : -value;
}

JsonObject engineCounters(std::string_view getText) {
  JsonObject counters;
  while (!getText.empty()) {
    size_t end = getText.find('\n');
    std::string_view line = getText.substr(0, end);
    getText.remove_prefix(end == std::string_view::npos ? getText.size() : end + 1);
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = line.substr(0, equals);
    for (const auto& known : counterKeys) {
      if (key == known.engine) counters[known.report] = parseCounter(line.substr(equals + 1));
    }
  }
  return counters;
}

std::string utcTimestamp(std::chrono::system_clock::time_point when) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(when));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, n);
}

JsonObject Daemon::status() {
  std::lock_guard<std::mutex> hold(mu);
  JsonObject report{{"version", std::string(helperVersion)}, {"up", cur != nullptr}};
  if (!cur) return report;
  report["interface"] = cur->name;
  report["address"] = cur->prefix.text();
  report["since"] = utcTimestamp(cur->since);
  Result<std::string> state = cur->dev->get();
  if (state.ok()) report.merge(engineCounters(*state));
  return report;
}
