#pragma once

#include <cstddef>
#include <string>

#include "common/error.hpp"

// The whole content of the file at `path`, which may hold at most `limit`
// bytes. Failures carry the platform's wording: "open <path>: <reason>" or
// "read <path>: <reason>" (a folder fails on read); a longer file fails with
// "read <path>: more than <limit> bytes", having read no more than one byte
// past the limit.
Result<std::string> readFile(const std::string& path, size_t limit);
