// The engine's UDP transport: one IPv4 and one IPv6 socket on the same port,
// large buffers, batched receive and send where the system has them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "engine/base/data_path.hpp"
#include "engine/base/ip.hpp"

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
  // On send: never fragmented; too large for the path, it is refused and
  // counted as such.
  bool dontFragment = false;
};

// Appends `datagram` to `out` as the datagrams it holds: one, or one view per
// segment of a coalesced receive.
void splitSegments(const Datagram& datagram, std::vector<Datagram>& out);

// What sending on one socket has taught us; the batch calls read and update
// it from any thread.
struct SendState {
  // Off once the system refused segmented sends outright (UDP GSO: EIO, a
  // device that cannot checksum them).
  std::atomic<bool> segmentsWork{true};
  // Groups whose segments are at least this large were refused (larger than
  // the path's MTU): for a while such groups go out one datagram each.
  std::atomic<std::size_t> refusedSegmentSize{0};
  std::atomic<std::chrono::steady_clock::rep> refusedAt{0};
  // Datagrams dropped for want of buffer space, and refused for themselves
  // (too large, a bad address or port).
  std::atomic<std::uint64_t> bufferDrops{0};
  std::atomic<std::uint64_t> refusedDrops{0};
};

// Datagrams send() dropped, by reason.
struct SendDrops {
  std::uint64_t noBuffer = 0;  // no buffer space (macOS: a full interface queue)
  std::uint64_t refused = 0;   // refused for themselves: too large, a bad address or port 0
  std::uint64_t noSocket = 0;  // to an address family we have no socket for
  // Of those never to be fragmented, refused (too large for the path);
  // not counted in `refused`.
  std::uint64_t wholeRefused = 0;
  bool any() const { return noBuffer + refused + noSocket > 0; }
};

class UdpBind {
 public:
  // Sockets whose receive() a device reads from: index 0 IPv4, 1 IPv6.
  static constexpr std::size_t socketCount = 2;

  explicit UdpBind(DataPath path = DataPath::native);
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
  // has one, unfragmented when it says so. A datagram refused for itself
  // (too large, a bad address, no buffer space), or of a family we have no
  // socket for, is dropped as the network would drop it, and counted
  // (takeDrops). A failure carries the errno value
  // (Error::code); a source that is no longer ours makes the send fail. When
  // `handled` is given it receives how many datagrams went out or were
  // dropped before the failure (all of them on success), so a retry sends
  // none twice. The sockets stay open whatever fails: they are bound to the
  // wildcard address and serve again once the network is back.
  Error send(std::span<const Datagram> datagrams, std::size_t* handled = nullptr);

  // Datagrams send() dropped since the last call.
  SendDrops takeDrops();

  // Marks the packets of these and any reopened sockets (0: no mark). Only
  // Linux has packet marks; elsewhere this does nothing.
  void setMark(std::uint32_t mark);

  // Closes the sockets for good; blocked receivers return an error.
  void close();

 private:
  struct Sockets;
  std::shared_ptr<Sockets> current();
  // One socket's batch calls, on the data path chosen.
  long receiveOn(int fd, std::span<Datagram> datagrams) const;
  long sendOn(int fd, std::span<const Datagram> datagrams, SendState& state) const;

  const DataPath path_;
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

// One datagram per system call, as every system has it. receiveSingly never
// blocks: 0 when nothing waits, -1 with errno on failure. sendSingly returns
// how many datagrams went out or were dropped for their own fault (too large,
// bad address, no buffer space); fewer than all with errno set on a failure
// that is not the datagram's own.
long receiveSingly(int fd, std::span<Datagram> datagrams);
long sendSingly(int fd, std::span<const Datagram> datagrams, SendState& state);

#ifdef __linux__
// recvmmsg/sendmmsg, where consecutive datagrams of one size to one endpoint
// leave as one segmented send (UDP GSO); the same contracts as above. A group
// the kernel refuses for its size goes out again one datagram each, and
// `state` remembers that groups of that size fail.
long receiveBatch(int fd, std::span<Datagram> datagrams);
// The system call sendBatch makes; tests pass a fake socket's.
using SendMessagesCall = int (*)(int fd, mmsghdr* messages, unsigned count, int flags);
long sendBatch(int fd, std::span<const Datagram> datagrams, SendState& state,
               SendMessagesCall sendMessages = ::sendmmsg);
#endif

}  // namespace wg
