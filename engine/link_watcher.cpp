#include "engine/link_watcher.hpp"

#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace wg {
namespace {

// The interface's MTU as the system has it now, or nothing.
std::optional<int> currentMtu(const std::string& name) {
  int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (sock < 0) return std::nullopt;
  ifreq request{};
  // The zeroed request and the limit of IFNAMSIZ - 1 keep the name terminated.
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  const bool ok = ::ioctl(sock, SIOCGIFMTU, &request) == 0;
  ::close(sock);
  return ok ? std::optional<int>(request.ifr_mtu) : std::nullopt;
}

}  // namespace

Error MtuWatcher::start(const std::string& interfaceName, OnChange onChange) {
  if (thread_.joinable()) return Error("link watcher: already started");
  index_ = ::if_nametoindex(interfaceName.c_str());
  if (index_ == 0) return Error("link watcher: no interface " + interfaceName);
  if (Error err = stop_.open()) return Error::wrap("link watcher", err);
  fd_ = openLinkEvents();
  if (fd_ < 0) return Error::fromErrno(std::string("link watcher: ") + std::strerror(errno), errno);
  name_ = interfaceName;
  onChange_ = std::move(onChange);
  thread_ = std::thread([this] { run(); });
  return Error();
}

void MtuWatcher::stop() {
  if (!thread_.joinable()) return;
  stop_.signal();
  thread_.join();
  ::close(fd_);
  fd_ = -1;
}

void MtuWatcher::report(int mtu) {
  if (mtu <= 0 || mtu == lastMtu_) return;
  lastMtu_ = mtu;
  onChange_(mtu);
}

void MtuWatcher::run() {
  // A change between the interface's creation and now has no notification.
  if (std::optional<int> mtu = currentMtu(name_)) report(*mtu);
  std::vector<std::uint8_t> buffer(32 * 1024);
  for (;;) {
    if (!waitReadable(fd_, stop_)) return;
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) {
      if (std::optional<int> mtu = mtuReported(std::span(buffer.data(), std::size_t(n)), index_)) report(*mtu);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    // Notifications were lost (ENOBUFS: the system's queue overflowed) or the
    // read failed: ask the interface itself, pause briefly, go on.
    if (std::optional<int> mtu = currentMtu(name_)) report(*mtu);
    pollfd wake = {stop_.fd(), POLLIN, 0};
    if (::poll(&wake, 1, 100) > 0) return;
  }
}

}  // namespace wg
