// The connections the HTTP server is serving, so that a local process cannot
// hold them all. Each connection is either waiting on its client (for a
// request header, between requests, for body bytes, for the client to take an
// answer) or carrying out a request. When the table is full, a new connection
// still gets in: the one that has waited longest on its client is shut down
// to make room. A connection carrying out a request is never chosen, nor one
// whose client has sent bytes its thread has not read yet (it waits on the
// server, not on its client), nor one accepted less than a grace period ago:
// without these, a burst of connections would close each newcomer before its
// first request could be read, and nobody would be served.
//
// Connections are named by their descriptor, which stays open until leave().
// Safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace http {

class ConnectionTable {
 public:
  ConnectionTable(size_t capacity, std::chrono::milliseconds grace) : capacity_(capacity), grace_(grace) {}
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // Registers `fd`, waiting on its client from now. When the table is full,
  // shuts down (SHUT_RDWR) the connection that has waited longest, whose
  // thread then ends. While no connection can be chosen, waits until one can
  // or one leaves: connections not yet accepted wait in the listener's queue.
  void admit(int fd);
  // `fd` waits on its client from now on, or since it began waiting if it
  // already was.
  void awaitClient(int fd);
  // `fd` is about to carry out a request and can no longer be shut down by
  // admit(). False when it was shut down already: it must end.
  bool beginWork(int fd);
  // Removes `fd`; called before it is closed.
  void leave(int fd);

 private:
  struct Entry {
    int fd;
    std::chrono::steady_clock::time_point acceptedAt;
    std::optional<std::chrono::steady_clock::time_point> waitingSince;  // none while working
    bool evicted = false;
  };

  Entry* find(int fd);
  // Makes room if the table is full; false when no connection can be chosen.
  bool makeRoom();

  const size_t capacity_;
  const std::chrono::milliseconds grace_;
  std::mutex mu_;
  std::condition_variable changed_;  // a connection left or began to wait
  std::vector<Entry> entries_;  // evicted entries stay until their thread leaves
};

}  // namespace http
