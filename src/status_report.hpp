// The pieces of the status report that come from values rather than from the
// daemon record.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "adapters/json_writer.hpp"

// The report's counters from the device's get text: "rx_bytes" as "rxBytes",
// "tx_bytes" as "txBytes", "last_handshake_time_sec" as "lastHandshake". Lines
// without "=" and other keys are skipped; a later line wins over an earlier one.
JsonObject engineCounters(std::string_view getText);

// A signed 64-bit decimal ("+" or "-", then digits): out-of-range values give
// the nearest bound, anything else gives 0.
int64_t parseCounter(std::string_view text);

// RFC 3339 in UTC, whole seconds, "Z": 2026-12-06T15:38:42Z.
std::string utcTimestamp(std::chrono::system_clock::time_point when);
