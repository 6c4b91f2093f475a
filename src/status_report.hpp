// The pieces of the status report that come from values rather than from the
// daemon record.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "adapters/json_writer.hpp"
#include "adapters/wireguard.hpp"

// The report's counters of one peer: "rxBytes", "txBytes" (beyond the signed
// 64-bit range: its upper bound) and "lastHandshake" (seconds).
JsonObject counterFields(const PeerCounters& counters);

// RFC 3339 in UTC, whole seconds, "Z": 2026-12-06T15:38:42Z.
std::string utcTimestamp(std::chrono::system_clock::time_point when);
