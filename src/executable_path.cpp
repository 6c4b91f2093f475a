#include "src/executable_path.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#include <mach-o/loader.h>
#endif

#include "common/system_error.hpp"

namespace {

Result<std::string> currentDirectory() {
  std::vector<char> buffer(PATH_MAX);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return systemError("getcwd", ".", errno);
    buffer.resize(buffer.size() * 2);
  }
  return std::string(buffer.data());
}

// Read before main runs, so a later change of directory cannot affect it.
const Result<std::string> startupDirectory = currentDirectory();

// The path as the system reports it; empty when it reports none.
std::string reportedExecutablePath() {
#if defined(__linux__)
  std::vector<char> buffer(PATH_MAX);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return "";
    if (size_t(n) < buffer.size()) return std::string(buffer.data(), size_t(n));
    buffer.resize(buffer.size() * 2);
  }
#elif defined(__APPLE__)
  uint32_t size = PATH_MAX;
  std::vector<char> buffer(size);
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
    buffer.resize(size);  // size now holds the length needed
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) return "";
  }
  return std::string(buffer.data());
#else
#error "no way to find the executable's path on this system"
#endif
}

}  // namespace

std::string absolutePath(const std::string& path, const std::string& directory) {
  bool dropDot = path.size() > 2 && path.compare(0, 2, "./") == 0;
  return directory + "/" + (dropDot ? path.substr(2) : path);
}

Result<std::string> executablePath() {
  std::string path = reportedExecutablePath();
  if (path.empty()) return Error("cannot find executable path");
  if (path[0] == '/') return path;
  if (!startupDirectory.ok()) return startupDirectory.error();
  return absolutePath(path, *startupDirectory);
}

namespace {

// The whole file behind `fd`, read from its start; the program's copy needs
// it all anyway.
Result<std::string> readWhole(int fd, const std::string& path) {
  std::string bytes;
  char buffer[65536];
  for (off_t at = 0;;) {
    ssize_t n = pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("read", path, errno);
    if (n == 0) return bytes;
    bytes.append(buffer, size_t(n));
    at += n;
  }
}

// Whether the file behind `fd` holds the image `running` describes.
Result<bool> holdsImage(int fd, const std::string& path, const MachOIdentity& running) {
  Result<std::string> file = readWhole(fd, path);
  if (!file.ok()) return file.error();
  return machOUuidFor(*file, running.cpuType, running.cpuSubtype) == running.uuid;
}

Result<int> openReadOnly(const std::string& path, int flags = 0) {
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return systemError("open", path, errno);
  return fd;
}

}  // namespace

std::optional<MachOIdentity> runningImageIdentity() {
#ifdef __APPLE__
  const mach_header* loaded = _dyld_get_image_header(0);
  size_t headerSize = loaded->magic == MH_MAGIC_64 ? sizeof(mach_header_64) : sizeof(mach_header);
  return machOIdentity(std::string_view(reinterpret_cast<const char*>(loaded), headerSize + loaded->sizeofcmds));
#else
  return std::nullopt;
#endif
}

Error notTheRunningProgram(const std::string& path) {
  return Error(path + " is not the running program (another build was put in its place); run install again "
                      "from the program you mean to install");
}

Error checkHoldsImage(const std::string& path, const std::string& programName, const MachOIdentity& running) {
  Result<int> fd = openReadOnly(path, O_NOFOLLOW);
  if (!fd.ok()) return fd.error();
  Result<bool> same = holdsImage(*fd, path, running);
  close(*fd);
  if (!same.ok()) return same.error();
  return *same ? Error() : notTheRunningProgram(programName);
}

Result<int> openRunningProgram() {
#if defined(__linux__)
  return openReadOnly("/proc/self/exe");
#elif defined(__APPLE__)
  // The path may name another file by now; the UUID tells.
  Result<std::string> path = executablePath();
  if (!path.ok()) return path.error();
  std::optional<MachOIdentity> running = runningImageIdentity();
  if (!running) return Error("the running program carries no Mach-O UUID");
  Result<int> fd = openReadOnly(*path);
  if (!fd.ok()) return fd.error();
  Result<bool> same = holdsImage(*fd, *path, *running);
  if (same.ok() && *same) return fd;
  close(*fd);
  if (!same.ok()) return same.error();
  return notTheRunningProgram(*path);
#endif
}
