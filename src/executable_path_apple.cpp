// Apple's systems: the path from _NSGetExecutablePath, the running image's
// identity from the loader's copy of its Mach-O header.
#include "src/executable_path.hpp"

#include <limits.h>
#include <mach-o/dyld.h>
#include <mach-o/loader.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "src/executable_path_internal.hpp"

std::string reportedExecutablePath() {
  uint32_t size = PATH_MAX;
  std::vector<char> buffer(size);
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
    buffer.resize(size);  // size now holds the length needed
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) return "";
  }
  return std::string(buffer.data());
}

std::optional<MachOIdentity> runningImageIdentity() {
  const mach_header* loaded = _dyld_get_image_header(0);
  size_t headerSize = loaded->magic == MH_MAGIC_64 ? sizeof(mach_header_64) : sizeof(mach_header);
  return machOIdentity(std::string_view(reinterpret_cast<const char*>(loaded), headerSize + loaded->sizeofcmds));
}

Result<int> openRunningProgram() {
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
}
