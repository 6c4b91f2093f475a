#include "src/staged_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/system_error.hpp"

namespace {

std::string previousOf(const std::string& path) { return path + previousSuffix; }

// Links the file at `path` (a link there is kept as the link itself) to its
// ".old" path, in place of whatever stood there. False when there is nothing
// at `path` to keep.
Result<bool> keepPrevious(const std::string& path) {
  const std::string kept = previousOf(path);
  if (unlink(kept.c_str()) != 0 && errno != ENOENT) return systemError("remove", kept, errno);
  if (linkat(AT_FDCWD, path.c_str(), AT_FDCWD, kept.c_str(), 0) == 0) return true;
  if (errno == ENOENT) return false;
  return systemError("link", path + " " + kept, errno);
}

}  // namespace

Error StagedFiles::add(Replacement file) {
  if (Error err = file.complete()) return err;
  entries_.push_back(Entry{std::move(file)});
  return Error();
}

Error StagedFiles::putInPlace() {
  for (Entry& entry : entries_) {
    Result<bool> kept = keepPrevious(entry.file.finalPath());
    if (!kept.ok()) return kept.error();
    entry.hadPrevious = *kept;
    // A failed commit may still have renamed the file: undo treats it as placed.
    entry.placed = true;
    if (Error err = entry.file.commit()) return err;
  }
  return Error();
}

Error StagedFiles::undo() {
  Error first;
  for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
    if (!entry->placed) continue;
    const std::string& path = entry->file.finalPath();
    Error err;
    if (entry->hadPrevious) {
      if (rename(previousOf(path).c_str(), path.c_str()) != 0)
        err = systemError("rename", previousOf(path) + " " + path, errno);
      else  // rename does nothing when both names are one file, as after a
            // commit that failed before its own rename
        unlink(previousOf(path).c_str());
    } else if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      err = systemError("remove", path, errno);
    }
    if (!err) err = syncFolderOf(path);
    if (err && !first) first = err;
    entry->placed = false;
  }
  return first;
}

void StagedFiles::keep() {
  for (const Entry& entry : entries_)
    if (entry.placed) unlink(previousOf(entry.file.finalPath()).c_str());
}
