// Follows one network interface as the system changes it: its MTU (`ip link
// set ... mtu`, `ifconfig ... mtu`), its up state (`ip link set ... down`,
// `ifconfig ... down`), its removal, the deletion of its IPv4 addresses and of
// the IPv4 routes through it (`ip route del`, `route delete`), and changes of
// the routing table, which decide where datagrams to peers leave from. A
// thread reads the system's notifications (netlink on Linux, the routing
// socket on macOS) and reports what they say. The thread outlives failed reads (notifications
// lost to a full queue are made up for by asking the system again) and stops
// on stop() or once the interface is gone. An interface moved to another
// network namespace (Linux) is out of sight: from then on only the routes of
// this namespace, where the device's sockets stay, are followed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "common/error.hpp"
#include "engine/base/wakeup.hpp"

namespace wg {

class LinkWatcher {
 public:
  // Each called on the watcher's thread.
  struct Handlers {
    std::function<void(int mtu)> mtuChanged;  // now and on every change
    std::function<void()> routesChanged;      // some route was added or removed
    // The interface went down (false) or came back up (true), once it has
    // been up (an interface started down coming up is not reported); a down
    // and up between two reads are both reported, in that order.
    std::function<void(bool up)> upChanged;
    // An IPv4 address of the interface or an IPv4 route through it was
    // deleted while the interface stays (also told after notifications were
    // lost, when one may have gone unseen).
    std::function<void()> lost;
    std::function<void()> removed;            // the interface is gone; the last call
    std::function<void()> movedAway;          // to another network namespace
  };

  LinkWatcher() = default;
  ~LinkWatcher() { stop(); }
  LinkWatcher(const LinkWatcher&) = delete;
  LinkWatcher& operator=(const LinkWatcher&) = delete;

  // Reports the interface's MTU now and then the changes. An error when the
  // interface does not exist or the system gives no notifications; nothing
  // is started then.
  Error start(const std::string& interfaceName, Handlers handlers);
  // Stops the thread; idempotent. Not to be called from a handler.
  void stop();

 private:
  void run();
  void reportMtu(int mtu);
  void reportUp(bool up);
  // After notifications were lost: the MTU, the interface, the routes anew.
  // False when the interface is gone.
  bool catchUp();
  // Whether the interface is still in this namespace to follow.
  bool followsInterface() const { return index_ != 0; }

  std::string name_;
  unsigned index_ = 0;  // 0 (no interface's) once it moved away
  int fd_ = -1;
  int lastMtu_ = 0;
  bool lastUp_ = false;
  bool beenUp_ = false;  // since start()
  Handlers handlers_;
  Wakeup stop_;
  std::thread thread_;
};

// What one read of notifications says about interface `index`.
struct LinkEvents {
  std::optional<int> mtu;      // the last MTU reported for it
  bool mentioned = false;      // some message names it (its MTU may have changed unreported)
  bool removed = false;        // it was removed
  std::optional<bool> up;      // whether the last report says it is up
  bool wentDown = false;       // some report says it is down
  bool movedAway = false;      // it moved to another network namespace
  bool routesChanged = false;  // a route (of any interface) was added, changed or removed
  bool lost = false;           // an IPv4 address of it or an IPv4 route through it was deleted
};

// The platform's part (link_events_linux.cpp, link_events_apple.cpp).
// A socket that receives the system's notifications of link and route
// changes, or -1 with errno set.
int openLinkEvents();
// Reads `messages`, one read from that socket.
LinkEvents readLinkEvents(std::span<const std::uint8_t> messages, unsigned index);

}  // namespace wg
