// File operations of the installer, which runs as root beside other accounts.
// Failures carry the platform's wording: the operation, the path and the
// system's reason ("open /a: no such file or directory"). Every descriptor is
// opened close-on-exec and closed on every way out.
//
// Root writes only into folders that no other account controls: a real folder
// (not a link) owned by root and writable by root alone, as is every folder
// above it. Inside such folders nobody else can swap a path component, so the
// path-based calls below reach the files they name. Files are created
// exclusively without following links and get their owner on the open
// descriptor.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "common/error.hpp"

// A descriptor that is closed when it goes out of scope, for files only read
// (their close cannot lose data).
class ClosedOnExit {
 public:
  explicit ClosedOnExit(int fd) : fd_(fd) {}
  ~ClosedOnExit() { ::close(fd_); }
  ClosedOnExit(const ClosedOnExit&) = delete;
  ClosedOnExit& operator=(const ClosedOnExit&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Checks every existing folder on the way to `path`, `path` included, and
// creates nothing. Error: "unsafe folder <folder>: <what is wrong>".
Error checkRootFolders(const std::string& path);

// Creates `path` and any missing parent with `mode` (less the umask); folders
// that exist are left as they are. Each folder, found or made, is checked as
// checkRootFolders does.
Error makeRootFolders(const std::string& path, mode_t mode);
// Sets the mode of the folder at `path` through a descriptor opened without
// following a link.
Error setFolderMode(const std::string& path, mode_t mode);

// A file written beside its final path, under the final path plus ".new", and
// renamed over it when complete, so a reader of the final path sees the old
// file or the whole new one. Move-only. A file never committed is removed on
// destruction: a failed step leaves nothing beside the final path.
class Replacement {
 public:
  // Removes a stale file or link at the ".new" path and creates a new file
  // there with `mode` (less the umask); O_EXCL and O_NOFOLLOW refuse anything
  // planted in between.
  static Result<Replacement> create(const std::string& finalPath, mode_t mode);

  Replacement(Replacement&& other) noexcept;
  Replacement& operator=(Replacement&&) = delete;
  Replacement(const Replacement&) = delete;
  ~Replacement();

  // The ".new" path; empty once committed.
  const std::string& path() const { return path_; }
  const std::string& finalPath() const { return finalPath_; }

  // Before complete() only.
  Error write(const char* data, size_t size);
  Error write(const std::string& bytes) { return write(bytes.data(), bytes.size()); }

  // fchown on the open file, retried while interrupted. Before complete()
  // only. Error: "chown <.new path>: <reason>".
  Error changeOwner(uid_t user, gid_t group);

  // Flushes the file to stable storage and closes it (reporting a failure a
  // write-back may only show here): the whole new file stands at path(),
  // ready to be committed. Errors: "sync <.new path>: <reason>", "close ...".
  Error complete();

  // Completes the file unless that was done, renames it over the final path
  // and flushes the folder, so that a power cut leaves the old file or the
  // whole new one under the final path, never an empty one. Errors:
  // complete()'s, "rename <from> <to>: <reason>", syncFolderOf()'s.
  Error commit();

 private:
  Replacement(int fd, std::string finalPath);
  int fd_;
  std::string finalPath_;
  std::string path_;  // empty once committed or moved from
};

// Flushes the entries of the folder that holds `path` (a rename, a link, a
// removal) to stable storage; a file system that cannot sync a folder is no
// failure. Error: "open <folder>: <reason>", "sync <folder>: <reason>".
Error syncFolderOf(const std::string& path);

// Copies the whole file open at `sourceFd` (read from its start, whatever its
// offset; `sourceName` names it in errors) into a Replacement for
// `destination` with `mode`, owned by user 0 and group 0, and hands it back
// uncommitted: the caller may check the copy at its ".new" path before
// committing it. The source's own mode is not copied. On failure the
// destination is unchanged.
Result<Replacement> copyFile(int sourceFd, const std::string& sourceName, const std::string& destination,
                             mode_t mode);

// Fills `size` bytes from the system's secure random source.
Error randomBytes(unsigned char* out, size_t size);
