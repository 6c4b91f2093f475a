// The connections the HTTP server holds, so that a local process cannot hold
// them all. Each is either waiting on its client (for a request header,
// between requests, for body bytes, for the client to take an answer, for
// the client to close) or carrying out a route. When the table is full, the
// connection that has waited longest on its client is closed to make room
// for a new one; one carrying out a route is never chosen. A connection that
// has sent nothing yet waits on its client from its accept: it has no grace.
// The server reads a new connection's request as soon as it arrives, so only
// one that stays silent loses its place.
//
// Used on the I/O thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace http {

class ConnectionTable {
 public:
  using Clock = std::chrono::steady_clock;

  // A connection as the table sees it.
  class Member {
   public:
    // Closes the connection at once; the member has left the table already.
    virtual void evict() = 0;

   protected:
    ~Member() = default;

   private:
    friend class ConnectionTable;
    std::optional<Clock::time_point> waitingSince_;  // none while carrying out a route
    size_t slot_ = 0;
  };

  explicit ConnectionTable(size_t capacity) : capacity_(capacity) {}
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // Whether a new connection may join, after closing the one that has
  // waited longest on its client if the table is full. False when every
  // member is carrying out a route.
  bool makeRoom();
  // Adds `member`, waiting on its client from now. Only after makeRoom().
  void join(Member& member);
  // `member` waits on its client from now on, or since it began waiting if
  // it already was.
  void awaitClient(Member& member);
  // `member` carries out a route and cannot be closed to make room.
  void beginWork(Member& member);
  // Removes `member`; nothing when it is not in the table.
  void leave(Member& member);
  // Every member, for closing them all.
  std::vector<Member*> members() const { return members_; }
  size_t size() const { return members_.size(); }

  // Called (once) when room may have come free: a member left or began to
  // wait on its client.
  void onRoom(std::function<void()> callback) { onRoom_ = std::move(callback); }

 private:
  void roomMayBeFree();

  const size_t capacity_;
  std::vector<Member*> members_;  // each member's slot_ is its index
  std::function<void()> onRoom_;
};

}  // namespace http
