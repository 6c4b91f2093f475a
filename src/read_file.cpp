/*
 * Reads a file in blocks of up to 4096 bytes and gives up as soon as the content passes the
 * caller's limit.
 */
#include "src/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/system_error.hpp"

Result<std::string> readFile(const std::string& path, size_t limit) {
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return systemError("open", path, errno);
  std::string content;
  char buffer[4096];
  for (;;) {
    // With limit 10 and 8 bytes held this asks for 3; an eleventh byte proves the file too long.
    ssize_t n = read(fd, buffer, std::min(sizeof buffer, limit + 1 - content.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int error = errno;
      close(fd);
      return systemError("read", path, error);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
    if (content.size() > limit) {
      close(fd);
      return Error("read " + path + ": more than " + std::to_string(limit) + " bytes");
    }
  }
  close(fd);
  return content;
}
