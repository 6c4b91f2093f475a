// The path of the running executable, as the installer copies it.
#pragma once

#include <string>

#include "common/error.hpp"

// The path under which the system started this program, made absolute
// against the working directory the process had at start-up; symbolic links
// in it are not resolved. Errors: "cannot find executable path" when the
// system gives none; the failure to read the start-up directory when the path
// is relative and that directory is unknown.
Result<std::string> executablePath();

// The relative `path` made absolute against `directory`: one leading "./" is
// dropped (unless the path is just "./"), and `directory` and "/" are put in
// front.
std::string absolutePath(const std::string& path, const std::string& directory);
