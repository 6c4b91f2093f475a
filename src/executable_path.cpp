#include "src/executable_path.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "common/system_error.hpp"
#include "src/executable_path_internal.hpp"

namespace {

Result<std::string> currentDirectory() {
  std::vector<char> buffer(PATH_MAX);
  // getcwd reports a buffer that is too small as ERANGE, so the size doubles and the call repeats;
  // any other error ends the loop.
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return systemError("getcwd", ".", errno);
    buffer.resize(buffer.size() * 2);
  }
  return std::string(buffer.data());
}

// Read before main runs, so a later change of directory cannot affect it.
const Result<std::string> startupDirectory = currentDirectory();

}  // namespace

std::string absolutePath(const std::string& path, const std::string& directory) {
  // With directory "/opt", "./tool" becomes "/opt/tool", while a bare "./" stays whole and gives
  // "/opt/./".
  bool dropDot = path.size() > 2 && path.compare(0, 2, "./") == 0;
  return directory + "/" + (dropDot ? path.substr(2) : path);
}

Result<std::string> executablePath() {
  std::string path = reportedExecutablePath();
  if (path.empty()) return Error("cannot find executable path");
  if (path[0] == '/') return path;
  // The start-up directory's failure matters only here: an absolute path has already been
  // returned.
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

}  // namespace

Result<bool> holdsImage(int fd, const std::string& path, const MachOIdentity& running) {
  Result<std::string> file = readWhole(fd, path);
  if (!file.ok()) return file.error();
  return machOUuidFor(*file, running.cpuType, running.cpuSubtype) == running.uuid;
}

Result<int> openReadOnly(const std::string& path, int flags) {
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return systemError("open", path, errno);
  return fd;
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
