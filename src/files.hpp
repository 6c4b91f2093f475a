// File operations of the installer. Failures carry the platform's wording:
// the operation, the path and the system's reason ("open /a: no such file or
// directory"). Every descriptor is opened close-on-exec and closed on every
// way out.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/error.hpp"

// Creates `path` and any missing parent with `mode` (less the umask). Folders
// that exist are left as they are.
Error makeDirectories(const std::string& path, mode_t mode);

// Writes `bytes` to `path`, creating it with `mode` or truncating it (keeping
// its mode) when it exists.
Error writeFile(const std::string& path, const std::string& bytes, mode_t mode);

// Writes `bytes` to a replacement file newly created at `path` with `mode`. A
// stale file or link at `path` is removed first and the file is created
// exclusively without following links, so nothing planted there can redirect
// the write.
Error writeReplacement(const std::string& path, const std::string& bytes, mode_t mode);

// Copies `source` to `destination` through a replacement file beside it (the
// destination path plus ".new") with `mode`, owned by user 0 and group 0, then
// renamed over the destination. The source's own mode is not copied. On
// failure the replacement file may stay behind; the destination is unchanged.
Error copyFile(const std::string& source, const std::string& destination, mode_t mode);

// chown(2), retried while interrupted. Error: "chown <path>: <reason>".
Error changeOwner(const std::string& path, uid_t user, gid_t group);

// Renames `from` over `to` in one step. Error: "rename <from> <to>: <reason>".
Error renameOver(const std::string& from, const std::string& to);

// Fills `size` bytes from the system's secure random source.
Error randomBytes(unsigned char* out, size_t size);
