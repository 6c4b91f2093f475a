// A fuzz target's expectation: when it fails, it names itself (and what
// shows the fault) and aborts, so that libFuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

inline void expect(bool holds, const char* what, const std::string& detail = "") {
  if (holds) return;
  std::fprintf(stderr, "expectation failed: %s\n%s\n", what, detail.c_str());
  std::abort();
}

}  // namespace fuzz
