// The path of the running executable, as the installer copies it.
#pragma once

#include <optional>
#include <string>

#include "common/error.hpp"
#include "src/mach_o.hpp"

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

// Opens the program this process runs, read-only and close-on-exec, so that
// install copies it and not whatever its path names later. On Linux that is
// the running image itself (/proc/self/exe). On macOS it is the file at
// executablePath(), which must be the running image: its Mach-O UUID for this
// CPU must equal the loaded one's. Errors: the failure to open or read it;
// notTheRunningProgram(path).
Result<int> openRunningProgram();

// The identity (CPU and LC_UUID) of the image this process runs, as the
// loader mapped it, on macOS. Nothing elsewhere: on Linux the program is
// copied from the running image itself (/proc/self/exe), whose bytes the
// kernel keeps from being written while it runs.
std::optional<MachOIdentity> runningImageIdentity();

// Checks that the file at `path`, opened without following a link, carries
// the UUID of `running` for its CPU (as a single image or as a slice of a
// universal file). Errors: the failure to open or read it;
// notTheRunningProgram(programName) when it does not.
Error checkHoldsImage(const std::string& path, const std::string& programName, const MachOIdentity& running);

// "<path> is not the running program (another build was put in its place);
// run install again from the program you mean to install".
Error notTheRunningProgram(const std::string& path);
