// The engine's UDP transport: one IPv4 and one IPv6 socket on the same port,
// large buffers, batched receive and send where the system has them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "engine/ip.hpp"

namespace wg {

// One datagram in a batch: payload storage owned by the caller.
struct Datagram {
  std::uint8_t* data = nullptr;
  std::size_t capacity = 0;
  std::size_t size = 0;
  // The peer: source on receive, destination on send. Its source() is our
  // address: the one the datagram arrived at, or the one it leaves from.
  Endpoint endpoint;
  // On receive: when not 0, the system coalesced several datagrams of this
  // size from one source into `data` (UDP GRO on Linux; the last may be
  // shorter). Split them with splitSegments before use.
  std::size_t segmentSize = 0;
};

// Appends `datagram` to `out` as the datagrams it holds: one, or one view per
// segment of a coalesced receive.
void splitSegments(const Datagram& datagram, std::vector<Datagram>& out);

class UdpBind {
 public:
  // Sockets whose receive() a device reads from: index 0 IPv4, 1 IPv6.
  static constexpr std::size_t socketCount = 2;

  UdpBind();
  ~UdpBind();
  UdpBind(const UdpBind&) = delete;
  UdpBind& operator=(const UdpBind&) = delete;

  // (Re)opens both sockets on `port` (0: the system picks one, the same for
  // both) and returns the port. Readers blocked on old sockets move over.
  // Nothing changes when the sockets are bound to `port` already, nor when
  // the new bind fails (the old sockets stay).
  Result<std::uint16_t> open(std::uint16_t port);
  // The bound port, 0 when not open.
  std::uint16_t port() const;

  // Blocks until datagrams arrive on socket `index` and fills up to
  // datagrams.size() of them; 0 when the sockets were reopened meanwhile
  // (or socket `index` does not exist) and an error once closed for good.
  Result<std::size_t> receive(std::size_t index, std::span<Datagram> datagrams);

  // Sends every datagram to its endpoint, from the endpoint's source when it
  // has one. A failure carries the errno value (Error::code); a source that
  // is no longer ours makes the send fail. The sockets stay open whatever
  // fails: they are bound to the wildcard address and serve again once the
  // network is back.
  Error send(std::span<const Datagram> datagrams);

  // Marks the packets of these and any reopened sockets (0: no mark). Only
  // Linux has packet marks; elsewhere this does nothing.
  void setMark(std::uint32_t mark);

  // Closes the sockets for good; blocked receivers return an error.
  void close();

 private:
  struct Sockets;
  std::shared_ptr<Sockets> current();

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::shared_ptr<Sockets> sockets_;
  bool closed_ = false;
  std::uint32_t mark_ = 0;
  std::mutex reopenMu_;  // one open at a time
};

// Asks the system to coalesce received datagrams where it can (UDP GRO on
// Linux; nothing elsewhere).
void enableCoalescing(int fd);

// Batched socket calls (recvmmsg/sendmmsg on Linux, one at a time elsewhere).
// receiveBatch never blocks: 0 when nothing waits, -1 with errno on failure.
long receiveBatch(int fd, std::span<Datagram> datagrams);
// Sends all; -1 with errno on the first failure that is not the datagram's own
// fault (a datagram refused for its size or address is skipped).
long sendBatch(int fd, std::span<const Datagram> datagrams);

}  // namespace wg
