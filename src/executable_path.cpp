#include "src/executable_path.hpp"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#ifdef __APPLE__
#include <mach-o/dyld.h>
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
