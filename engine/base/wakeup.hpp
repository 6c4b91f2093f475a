// A self-pipe that wakes a thread blocked in poll(): how close() unblocks the
// readers of TUN interfaces and UDP sockets on every POSIX system.
#pragma once

#include "common/error.hpp"

namespace wg {

class Wakeup {
 public:
  Wakeup() = default;
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  Error open();
  // Readable once signal() was called, and stays readable.
  int fd() const { return read_; }
  void signal();

 private:
  int read_ = -1;
  int write_ = -1;
};

// Waits until `fd` is readable or `wakeup` fired; false when woken (or on a
// poll failure), true when fd is readable.
bool waitReadable(int fd, const Wakeup& wakeup);

// Marks a descriptor non-blocking and close-on-exec.
Error setNonBlockingCloexec(int fd);

}  // namespace wg
