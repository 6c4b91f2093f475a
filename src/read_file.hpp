#pragma once

#include <string>

#include "common/error.hpp"

// The whole content of the file at `path`. Failures carry the platform's
// wording: "open <path>: <reason>" or "read <path>: <reason>" (a folder fails
// on read).
Result<std::string> readFile(const std::string& path);
