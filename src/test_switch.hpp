// The test switch: environment settings that only tests use, and that count
// only while "VELMO_HELPER_TEST" reads exactly "1".
#pragma once

#include <chrono>

inline constexpr const char* testSwitchVariable = "VELMO_HELPER_TEST";

// Whether the switch reads exactly "1" (not "true", "01" or "1 ").
bool testSwitchOn();

// `limit`, or, while the switch is on, the shorter positive whole number of
// milliseconds that the variable `name` gives: a test may shorten a wait,
// never lengthen it.
std::chrono::milliseconds shortenedForTests(const char* name, std::chrono::milliseconds limit);
