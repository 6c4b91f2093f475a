#include "engine/netmon/link_watcher.hpp"

#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace wg {
namespace {

// The interface's MTU as the system has it now, or nothing.
std::optional<int> currentMtu(const std::string& name) {
  int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (sock < 0) return std::nullopt;
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  const bool ok = ::ioctl(sock, SIOCGIFMTU, &request) == 0;
  ::close(sock);
  return ok ? std::optional<int>(request.ifr_mtu) : std::nullopt;
}

// Whether the interface is up (IFF_UP) as the system has it now, or nothing.
std::optional<bool> currentlyUp(const std::string& name) {
  int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (sock < 0) return std::nullopt;
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  const bool ok = ::ioctl(sock, SIOCGIFFLAGS, &request) == 0;
  ::close(sock);
  return ok ? std::optional<bool>((request.ifr_flags & IFF_UP) != 0) : std::nullopt;
}

bool interfaceExists(unsigned index) {
  char name[IF_NAMESIZE];
  return ::if_indextoname(index, name) != nullptr;
}

}  // namespace

Error LinkWatcher::start(const std::string& interfaceName, Handlers handlers) {
  if (thread_.joinable()) return Error("link watcher: already started");
  index_ = ::if_nametoindex(interfaceName.c_str());
  if (index_ == 0) return Error("link watcher: no interface " + interfaceName);
  if (Error err = stop_.open()) return Error::wrap("link watcher", err);
  fd_ = openLinkEvents();
  if (fd_ < 0) return Error::fromErrno(std::string("link watcher: ") + std::strerror(errno), errno);
  name_ = interfaceName;
  // Taken here rather than on the thread, so that a change made just after
  // start() returns (such as bringing the interface up) counts.
  lastUp_ = currentlyUp(name_).value_or(false);
  beenUp_ = lastUp_;
  handlers_ = std::move(handlers);
  thread_ = std::thread([this] { run(); });
  return Error();
}

void LinkWatcher::stop() {
  if (!thread_.joinable()) return;
  stop_.signal();
  thread_.join();
  ::close(fd_);
  fd_ = -1;
}

void LinkWatcher::reportMtu(int mtu) {
  if (mtu <= 0 || mtu == lastMtu_) return;
  lastMtu_ = mtu;
  if (handlers_.mtuChanged) handlers_.mtuChanged(mtu);
}

void LinkWatcher::reportUp(bool up) {
  if (up == lastUp_) return;
  lastUp_ = up;
  // A new interface coming up for the first time is no news.
  if (!std::exchange(beenUp_, true)) return;
  if (handlers_.upChanged) handlers_.upChanged(up);
}

bool LinkWatcher::catchUp() {
  if (followsInterface()) {
    if (!interfaceExists(index_)) {
      if (handlers_.removed) handlers_.removed();
      return false;
    }
    if (std::optional<int> mtu = currentMtu(name_)) reportMtu(*mtu);
    if (std::optional<bool> up = currentlyUp(name_)) reportUp(*up);
    if (handlers_.lost) handlers_.lost();
  }
  if (handlers_.routesChanged) handlers_.routesChanged();
  return true;
}

void LinkWatcher::run() {
  // A change between the interface's creation and now has no notification.
  if (std::optional<int> mtu = currentMtu(name_)) reportMtu(*mtu);
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    if (!waitReadable(fd_, stop_)) return;
    // Everything waiting is read before acting, so a burst of route changes
    // makes one report.
    LinkEvents events;
    ssize_t n;
    while ((n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0) {
      LinkEvents read = readLinkEvents(std::span(buffer.data(), std::size_t(n)), index_);
      if (read.mtu) events.mtu = read.mtu;
      events.mentioned |= read.mentioned;
      events.removed |= read.removed;
      if (read.up) events.up = read.up;
      events.wentDown |= read.wentDown;
      events.movedAway |= read.movedAway;
      events.routesChanged |= read.routesChanged;
      events.lost |= read.lost;
    }
    const int error = n < 0 ? errno : 0;
    if (events.removed) {
      if (handlers_.removed) handlers_.removed();
      return;
    }
    if (events.movedAway) {
      // Another interface here may take its name, and in time its index.
      index_ = 0;
      if (handlers_.movedAway) handlers_.movedAway();
    }
    if (followsInterface() && events.wentDown) reportUp(false);
    if (followsInterface() && events.up) reportUp(*events.up);
    if (followsInterface() && events.mtu) reportMtu(*events.mtu);
    if (followsInterface() && events.mentioned && !events.mtu) {
      if (std::optional<int> mtu = currentMtu(name_)) reportMtu(*mtu);
    }
    // An interface on its way out loses its addresses before it is gone:
    // that is its removal, not a loss.
    if (followsInterface() && events.lost && handlers_.lost && interfaceExists(index_)) handlers_.lost();
    if (events.routesChanged && handlers_.routesChanged) handlers_.routesChanged();
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) continue;
    // Notifications were lost (ENOBUFS: the system's queue overflowed) or the
    // read failed: ask the system itself, pause briefly, go on.
    if (!catchUp()) return;
    pollfd wake = {stop_.fd(), POLLIN, 0};
    if (::poll(&wake, 1, 100) > 0) return;
  }
}

}  // namespace wg
