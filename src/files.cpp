#include "src/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#ifdef __APPLE__
#include <sys/random.h>
#endif

#include "common/system_error.hpp"
#include "src/folder_acl.hpp"
#include "src/service_paths.hpp"

namespace {

Result<int> openFile(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return systemError("open", path, errno);
  return fd;
}

// "/a/b/c" gives "/a", "/a/b" and "/a/b/c": the folders root passes through,
// below "/" itself.
std::vector<std::string> foldersOn(const std::string& path) {
  std::vector<std::string> folders;
  // The search starts at 1 to pass the leading slash. Once no further slash is found, end is npos
  // and substr has taken the whole path as the last entry.
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    folders.push_back(path.substr(0, end));
    if (end == std::string::npos) return folders;
  }
}

// What makes `folder` unsafe for root to write into: anything that lets
// another account replace what lies inside it.
Error checkFolder(const std::string& folder, const struct stat& st) {
  // `st` has to come from lstat: stat would follow a link, and the first test could never match.
  auto unsafe = [&folder](const std::string& what) { return Error("unsafe folder " + folder + ": " + what); };
  if (S_ISLNK(st.st_mode)) return unsafe("a symbolic link");
  if (!S_ISDIR(st.st_mode)) return unsafe("not a folder");
  if (st.st_uid != 0) return unsafe("owned by uid " + std::to_string(st.st_uid) + ", not root");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", unsigned(st.st_mode & 07777));
    return unsafe(std::string("writable by group or others (mode ") + mode + ")");
  }
  return checkFolderAcl(folder);
}

// Flushes what was written to `fd` to stable storage. macOS's fsync stops at
// the drive's cache; F_FULLFSYNC goes through it, where the file system
// supports it.
Error syncToDisk(int fd, const std::string& path) {
#ifdef __APPLE__
  if (fcntl(fd, F_FULLFSYNC) == 0) return Error();
#endif
  int result;
  do {
    result = fsync(fd);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    // Building the text may change errno, so the code is kept first. It also travels in the error,
    // because commit tells some sync failures apart by it.
    int code = errno;
    return Error::fromErrno(systemError("sync", path, code).text(), code);
  }
  return Error();
}

}  // namespace

Error checkRootFolders(const std::string& path) {
  for (const std::string& folder : foldersOn(path)) {
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0) {
      if (errno == ENOENT) return Error();  // nothing below it exists either
      return systemError("lstat", folder, errno);
    }
    if (Error err = checkFolder(folder, st)) return err;
  }
  return Error();
}

Error makeRootFolders(const std::string& path, mode_t mode) {
  for (const std::string& folder : foldersOn(path)) {
    // EEXIST says only that something has this name, perhaps a file or a link; the check below
    // decides whether it will do. Each level is checked before the next is made, so nothing is
    // created beneath a refused folder.
    if (mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return systemError("mkdir", folder, errno);
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0) return systemError("lstat", folder, errno);
    if (Error err = checkFolder(folder, st)) return err;
  }
  return Error();
}

Error setFolderMode(const std::string& path, mode_t mode) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return systemError("open", path, errno);
  int changed = fchmod(fd, mode);
  // close may overwrite errno, so fchmod's reason is saved before it.
  int saved = errno;
  ::close(fd);
  return changed == 0 ? Error() : systemError("chmod", path, saved);
}

Replacement::Replacement(int fd, std::string finalPath)
    : fd_(fd), finalPath_(std::move(finalPath)), path_(finalPath_ + replacementSuffix) {}

Replacement::Replacement(Replacement&& other) noexcept
    : fd_(other.fd_), finalPath_(std::move(other.finalPath_)), path_(std::move(other.path_)) {
  other.fd_ = -1;
  other.path_.clear();
}

Replacement::~Replacement() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) unlink(path_.c_str());
}

Result<Replacement> Replacement::create(const std::string& finalPath, mode_t mode) {
  std::string path = finalPath + replacementSuffix;
  // unlink removes a link itself, not its target. Any leftover has to go, because O_EXCL below
  // refuses an existing name.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return systemError("remove", path, errno);
  Result<int> fd = openFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!fd.ok()) return fd.error();
  return Replacement(*fd, finalPath);
}

Error Replacement::write(const char* data, size_t size) {
  while (size > 0) {
    // write may take fewer bytes than asked: if it takes 60 of 100, the loop sends the other 40.
    ssize_t n = ::write(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("write", path_, errno);
    data += n;
    size -= size_t(n);
  }
  return Error();
}

Error Replacement::changeOwner(uid_t user, gid_t group) {
  int result;
  do {
    result = fchown(fd_, user, group);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return systemError("chown", path_, errno);
  return Error();
}

Error Replacement::complete() {
  if (fd_ < 0) return Error();
  int fd = fd_;
  fd_ = -1;
  if (Error err = syncToDisk(fd, path_)) {
    ::close(fd);
    return err;
  }
  if (::close(fd) != 0) return systemError("close", path_, errno);
  return Error();
}

Error Replacement::commit() {
  if (Error err = complete()) return err;
  if (rename(path_.c_str(), finalPath_.c_str()) != 0)
    return systemError("rename", path_ + " " + finalPath_, errno);
  path_.clear();
  // The rename itself lives in the folder's entries.
  return syncFolderOf(finalPath_);
}

Error syncFolderOf(const std::string& path) {
  std::string folder = path.substr(0, path.rfind('/'));
  if (folder.empty()) folder = "/";
  Result<int> folderFd = openFile(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!folderFd.ok()) return folderFd.error();
  ClosedOnExit folderHeld(*folderFd);
  Error synced = syncToDisk(folderHeld.fd(), folder);
  // Some file systems cannot sync a folder at all; the entries are in place.
  if (synced.code() == EINVAL || synced.code() == ENOTSUP) return Error();
  return synced;
}

Result<Replacement> copyFile(int sourceFd, const std::string& sourceName, const std::string& destination,
                             mode_t mode) {
  Result<Replacement> out = Replacement::create(destination, mode);
  if (!out.ok()) return out.error();
  char buffer[65536];
  for (off_t at = 0;;) {
    ssize_t n = pread(sourceFd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("read", sourceName, errno);
    if (n == 0) break;
    if (Error err = out->write(buffer, size_t(n))) return err;
    at += n;
  }
  if (Error err = out->changeOwner(0, 0)) return err;
  return out;
}

Error randomBytes(unsigned char* out, size_t size) {
  // getentropy delivers at most 256 bytes a call.
  for (size_t done = 0; done < size;) {
    // A request for 600 bytes is filled in calls of 256, 256 and 88.
    size_t chunk = std::min<size_t>(size - done, 256);
    if (getentropy(out + done, chunk) != 0) return systemError("read", "random bytes", errno);
    done += chunk;
  }
  return Error();
}
