// Follows one network interface's MTU as the system changes it (`ip link set
// ... mtu`, `ifconfig ... mtu`): a thread reads the system's notifications of
// link changes (netlink on Linux, the routing socket on macOS) and reports
// each new MTU. The thread outlives failed reads and stops on stop().
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "common/error.hpp"
#include "engine/wakeup.hpp"

namespace wg {

class MtuWatcher {
 public:
  using OnChange = std::function<void(int mtu)>;

  MtuWatcher() = default;
  ~MtuWatcher() { stop(); }
  MtuWatcher(const MtuWatcher&) = delete;
  MtuWatcher& operator=(const MtuWatcher&) = delete;

  // Reports the interface's MTU now and on every change, on the watcher's
  // thread. An error when the interface does not exist or the system gives
  // no notifications; nothing is started then.
  Error start(const std::string& interfaceName, OnChange onChange);
  // Stops the thread; idempotent.
  void stop();

 private:
  void run();
  void report(int mtu);

  std::string name_;
  unsigned index_ = 0;
  int fd_ = -1;
  int lastMtu_ = 0;
  OnChange onChange_;
  Wakeup stop_;
  std::thread thread_;
};

// The platform's part (link_events_linux.cpp, link_events_darwin.cpp).
// A socket that receives the system's notifications of link changes, or -1
// with errno set.
int openLinkEvents();
// The MTU that `messages` (one read from that socket) give for interface
// `index`; nothing when they say nothing of it. The last one counts.
std::optional<int> mtuReported(std::span<const std::uint8_t> messages, unsigned index);

}  // namespace wg
