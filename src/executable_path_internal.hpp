// What executable_path.cpp shares with the files of the system it is built
// for (executable_path_linux.cpp, executable_path_apple.cpp).
#pragma once

#include <string>

#include "common/error.hpp"
#include "src/mach_o.hpp"

// The path as the system reports it; empty when it reports none.
std::string reportedExecutablePath();

// Opens `path` read-only and close-on-exec, with `flags` added (O_NOFOLLOW).
Result<int> openReadOnly(const std::string& path, int flags = 0);

// Whether the file behind `fd` (named `path` in errors) holds the image
// `running` describes: its Mach-O UUID for the same CPU.
Result<bool> holdsImage(int fd, const std::string& path, const MachOIdentity& running);
