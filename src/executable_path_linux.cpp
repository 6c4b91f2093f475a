// Linux: the running program is /proc/self/exe, which the kernel keeps from
// being written while it runs.
#include "src/executable_path.hpp"

#include <limits.h>
#include <unistd.h>

#include <vector>

#include "src/executable_path_internal.hpp"

std::string reportedExecutablePath() {
  std::vector<char> buffer(PATH_MAX);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return "";
    if (size_t(n) < buffer.size()) return std::string(buffer.data(), size_t(n));
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<MachOIdentity> runningImageIdentity() { return std::nullopt; }

Result<int> openRunningProgram() { return openReadOnly("/proc/self/exe"); }
