#include "adapters/http_connection_table.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

namespace http {

using Clock = std::chrono::steady_clock;

namespace {

// Whether bytes (or the peer's close) wait unread on `fd`. Such a connection
// is not waiting on its client: its thread has yet to catch up, which on a
// busy machine can take longer than a burst of new connections.
bool hasUnreadInput(int fd) {
  pollfd ready{fd, POLLIN, 0};
  return poll(&ready, 1, 0) > 0;
}

}  // namespace

ConnectionTable::Entry* ConnectionTable::find(int fd) {
  auto at = std::find_if(entries_.begin(), entries_.end(), [fd](const Entry& e) { return e.fd == fd; });
  return at == entries_.end() ? nullptr : &*at;
}

bool ConnectionTable::makeRoom() {
  size_t counted = std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.evicted; });
  if (counted < capacity_) return true;
  Entry* longest = nullptr;
  auto graceStart = Clock::now() - grace_;
  for (Entry& e : entries_) {
    if (e.evicted || !e.waitingSince || e.acceptedAt > graceStart || hasUnreadInput(e.fd)) continue;
    if (longest == nullptr || *e.waitingSince < *longest->waitingSince) longest = &e;
  }
  if (longest == nullptr) return false;
  // Wakes the connection's thread from any wait on the socket; the thread
  // closes the descriptor after leave(), so it is still ours to shut.
  ::shutdown(longest->fd, SHUT_RDWR);
  longest->evicted = true;
  return true;
}

void ConnectionTable::admit(int fd) {
  std::unique_lock<std::mutex> hold(mu_);
  // Unread input and the end of a grace period are noticed only by looking
  // again, hence the time limit.
  while (!makeRoom()) changed_.wait_for(hold, std::chrono::milliseconds{10});
  auto now = Clock::now();
  entries_.push_back({fd, now, now});
}

void ConnectionTable::awaitClient(int fd) {
  std::lock_guard<std::mutex> hold(mu_);
  Entry* e = find(fd);
  if (e != nullptr && !e->waitingSince) {
    e->waitingSince = Clock::now();
    changed_.notify_all();
  }
}

bool ConnectionTable::beginWork(int fd) {
  std::lock_guard<std::mutex> hold(mu_);
  Entry* e = find(fd);
  if (e == nullptr || e->evicted) return false;
  e->waitingSince.reset();
  return true;
}

void ConnectionTable::leave(int fd) {
  std::lock_guard<std::mutex> hold(mu_);
  std::erase_if(entries_, [fd](const Entry& e) { return e.fd == fd; });
  changed_.notify_all();
}

}  // namespace http
