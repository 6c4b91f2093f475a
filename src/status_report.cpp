#include "src/status_report.hpp"

#include <algorithm>
#include <ctime>
#include <limits>

#include "src/daemon.hpp"
#include "src/version.hpp"

namespace {

int64_t saturated(uint64_t value) {
  constexpr uint64_t highest = std::numeric_limits<int64_t>::max();
  // Clamps before the cast, so 2^63 becomes 2^63 - 1 and not a negative number.
  return static_cast<int64_t>(std::min(value, highest));
}

}  // namespace

JsonObject counterFields(const PeerCounters& counters) {
  return {
      {"rxBytes", saturated(counters.rxBytes)},
      {"txBytes", saturated(counters.txBytes)},
      {"lastHandshake", counters.lastHandshakeSec},
  };
}

std::string utcTimestamp(std::chrono::system_clock::time_point when) {
  // Rounds down explicitly, since to_time_t may round or truncate finer values; 1.5 s before the
  // epoch becomes -2.
  std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(when));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, n);
}

JsonObject Daemon::status() {
  std::shared_ptr<Tunnel> tunnel = current();
  const bool up = tunnel && !tunnel->linkDown && tunnel->linkReports->configured();
  JsonObject report{{"version", std::string(helperVersion)}, {"up", up}};
  if (!up) return report;
  report["interface"] = tunnel->name;
  report["address"] = tunnel->prefix.text();
  report["since"] = utcTimestamp(tunnel->since);
  // The system configures one peer; with several the last one's counters
  // would be shown.
  Result<std::vector<PeerCounters>> counters = tunnel->dev->peerCounters();
  if (counters.ok() && !counters->empty()) report.merge(counterFields(counters->back()));
  return report;
}
