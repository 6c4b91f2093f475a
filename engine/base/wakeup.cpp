/*
 * Turns a pipe into a lasting wake-up: signal() writes a byte that nothing here reads back, so
 * later waits on the same Wakeup return false at once.
 */
#include "engine/base/wakeup.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace wg {

Wakeup::~Wakeup() {
  if (read_ >= 0) ::close(read_);
  if (write_ >= 0) ::close(write_);
}

Error Wakeup::open() {
  int fds[2];
  if (::pipe(fds) != 0) return Error(std::string("pipe: ") + std::strerror(errno));
  read_ = fds[0];
  write_ = fds[1];
  // Both descriptors are already members, so the destructor closes them if this fails.
  if (Error err = setNonBlockingCloexec(read_)) return err;
  return setNonBlockingCloexec(write_);
}

void Wakeup::signal() {
  const char byte = 1;
  [[maybe_unused]] auto written = ::write(write_, &byte, 1);  // a full pipe is already readable
}

bool waitReadable(int fd, const Wakeup& wakeup) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wakeup.fd(), POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // Tested before fd, so a wake-up wins even when data is waiting too.
    if (n < 0 || fds[1].revents != 0) return false;
    // An error or hang-up on fd also sets revents and returns true.
    if (fds[0].revents != 0) return true;
  }
}

Error setNonBlockingCloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
      ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    return Error(std::string("fcntl: ") + std::strerror(errno));
  }
  return Error();
}

}  // namespace wg
