#include "src/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#ifdef __APPLE__
#include <sys/random.h>
#endif

#include "common/system_error.hpp"
#include "src/service_paths.hpp"

namespace {

// An open descriptor, closed when it goes out of scope unless closed before.
class OpenFile {
 public:
  OpenFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  int fd() const { return fd_; }

  // Closes now and reports the failure a write-back may only show here.
  Error close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return systemError("close", path_, errno);
    return Error();
  }

 private:
  int fd_;
  std::string path_;
};

Result<int> openFile(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return systemError("open", path, errno);
  return fd;
}

Error writeAll(const OpenFile& file, const std::string& path, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(file.fd(), data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("write", path, errno);
    data += n;
    size -= size_t(n);
  }
  return Error();
}

// Creates a new file at `path` for writing, after removing whatever stood
// there; O_EXCL and O_NOFOLLOW refuse anything that appears in between.
Result<int> createReplacement(const std::string& path, mode_t mode) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return systemError("remove", path, errno);
  return openFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
}

Error writeAndClose(int fd, const std::string& path, const std::string& bytes) {
  OpenFile file(fd, path);
  if (Error err = writeAll(file, path, bytes.data(), bytes.size())) return err;
  return file.close();
}

}  // namespace

Error makeDirectories(const std::string& path, mode_t mode) {
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    std::string folder = path.substr(0, end);
    if (mkdir(folder.c_str(), mode) != 0) {
      int err = errno;
      struct stat st;
      if (err != EEXIST || stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return systemError("mkdir", folder, err == EEXIST ? ENOTDIR : err);
    }
    if (end == std::string::npos) return Error();
  }
}

Error writeFile(const std::string& path, const std::string& bytes, mode_t mode) {
  Result<int> fd = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!fd.ok()) return fd.error();
  return writeAndClose(*fd, path, bytes);
}

Error writeReplacement(const std::string& path, const std::string& bytes, mode_t mode) {
  Result<int> fd = createReplacement(path, mode);
  if (!fd.ok()) return fd.error();
  return writeAndClose(*fd, path, bytes);
}

Error copyFile(const std::string& source, const std::string& destination, mode_t mode) {
  Result<int> sourceFd = openFile(source, O_RDONLY);
  if (!sourceFd.ok()) return sourceFd.error();
  OpenFile in(*sourceFd, source);  // closed on every way out; its close cannot lose data

  std::string replacement = destination + replacementSuffix;
  Result<int> replacementFd = createReplacement(replacement, mode);
  if (!replacementFd.ok()) return replacementFd.error();
  OpenFile out(*replacementFd, replacement);

  char buffer[65536];
  for (;;) {
    ssize_t n = read(in.fd(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("read", source, errno);
    if (n == 0) break;
    if (Error err = writeAll(out, replacement, buffer, size_t(n))) return err;
  }
  if (Error err = out.close()) return err;
  if (Error err = changeOwner(replacement, 0, 0)) return err;
  return renameOver(replacement, destination);
}

Error changeOwner(const std::string& path, uid_t user, gid_t group) {
  int result;
  do {
    result = chown(path.c_str(), user, group);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return systemError("chown", path, errno);
  return Error();
}

Error renameOver(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) return systemError("rename", from + " " + to, errno);
  return Error();
}

Error randomBytes(unsigned char* out, size_t size) {
  // getentropy delivers at most 256 bytes a call.
  for (size_t done = 0; done < size;) {
    size_t chunk = std::min<size_t>(size - done, 256);
    if (getentropy(out + done, chunk) != 0) return systemError("read", "random bytes", errno);
    done += chunk;
  }
  return Error();
}
