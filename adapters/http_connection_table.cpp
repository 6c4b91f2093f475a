#include "adapters/http_connection_table.hpp"

#include <sys/socket.h>

#include <algorithm>

namespace http {

using Clock = std::chrono::steady_clock;

ConnectionTable::Entry* ConnectionTable::find(int fd) {
  auto at = std::find_if(entries_.begin(), entries_.end(), [fd](const Entry& e) { return e.fd == fd; });
  return at == entries_.end() ? nullptr : &*at;
}

bool ConnectionTable::admit(int fd) {
  std::lock_guard<std::mutex> hold(mu_);
  size_t counted = std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.evicted; });
  if (counted >= capacity_) {
    Entry* longest = nullptr;
    for (Entry& e : entries_) {
      if (e.evicted || !e.waitingSince) continue;
      if (longest == nullptr || *e.waitingSince < *longest->waitingSince) longest = &e;
    }
    if (longest == nullptr) return false;
    // Wakes the connection's thread from any wait on the socket; the thread
    // closes the descriptor after leave(), so it is still ours to shut.
    ::shutdown(longest->fd, SHUT_RDWR);
    longest->evicted = true;
  }
  entries_.push_back({fd, Clock::now()});
  return true;
}

void ConnectionTable::awaitClient(int fd) {
  std::lock_guard<std::mutex> hold(mu_);
  Entry* e = find(fd);
  if (e != nullptr && !e->waitingSince) e->waitingSince = Clock::now();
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
}

}  // namespace http
