// Batched socket calls on Linux: recvmmsg/sendmmsg, received datagrams
// coalesced by the kernel (UDP GRO), and consecutive datagrams to one
// endpoint sent as one segmented send (UDP GSO).
//
// The kernel refuses a segmented send whose segments exceed the path's MTU
// (EMSGSIZE, or EINVAL on older kernels) where it would fragment the same
// datagrams sent one by one. Such a group goes out again one datagram each,
// and groups of that segment size do so from the start for a while.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/conn/udp.hpp"
#include "engine/conn/udp_errors.hpp"
#include "engine/conn/udp_source.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace wg {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t maxBatch = 128;

// Up to this many datagrams of one size (the last may be shorter) to one
// endpoint, from one source, become one segmented send, within the largest
// UDP payload.
constexpr std::size_t maxSegments = 64;
constexpr std::size_t maxSegmentedBytes = 65000;

// How long a refused segment size is sent apart before segments are tried
// again (the path's MTU may have grown back).
constexpr SteadyClock::duration refusalMemory = std::chrono::seconds(30);

// Datagrams that may share one segmented send: same destination, same source,
// same sending interface.
bool sameRoute(const Endpoint& a, const Endpoint& b) {
  return a == b && a.source() == b.source() && a.sendInterface() == b.sendInterface();
}

// The segment size of a coalesced receive, from its control message; 0 when
// the datagram came alone.
std::size_t groSegmentSize(msghdr& header) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int size;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      return size > 0 ? static_cast<std::size_t>(size) : 0;
    }
  }
  return 0;
}

// Whether datagrams of `size` may go out in one segmented send now.
bool maySegment(const SendState& state, std::size_t size) {
  if (!state.segmentsWork.load(std::memory_order_relaxed)) return false;
  const std::size_t refused = state.refusedSegmentSize.load(std::memory_order_relaxed);
  if (refused == 0 || size < refused) return true;
  const SteadyClock::time_point at{SteadyClock::duration(state.refusedAt.load(std::memory_order_relaxed))};
  return SteadyClock::now() - at >= refusalMemory;
}

void rememberRefusal(SendState& state, std::size_t segmentSize) {
  state.refusedSegmentSize.store(segmentSize, std::memory_order_relaxed);
  state.refusedAt.store(SteadyClock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

// Sends up to maxBatch datagrams, grouped; returns how many went out or were
// dropped for their own fault, 0 when a refused group is to be sent again
// apart, or -1 with errno when the first group failed otherwise.
long sendGroups(int fd, std::span<const Datagram> datagrams, SendState& state, SendMessagesCall sendMessages) {
  mmsghdr messages[maxBatch];
  std::size_t groupSize[maxBatch];
  iovec iov[maxBatch];
  alignas(cmsghdr) char control[maxBatch][CMSG_SPACE(sizeof(std::uint16_t)) + sourceControlBytes];
  const std::size_t count = std::min(datagrams.size(), maxBatch);
  std::size_t groups = 0;
  for (std::size_t i = 0; i < count;) {
    const Datagram& first = datagrams[i];
    std::size_t n = 1, total = first.size;
    const bool segment = maySegment(state, first.size);
    while (segment && i + n < count && n < maxSegments) {
      const Datagram& d = datagrams[i + n];
      if (d.size > first.size || total + d.size > maxSegmentedBytes || !sameRoute(d.endpoint, first.endpoint)) break;
      total += d.size;
      ++n;
      if (d.size < first.size) break;  // only the last segment may be shorter
    }
    for (std::size_t k = 0; k < n; ++k) iov[i + k] = {datagrams[i + k].data, datagrams[i + k].size};
    mmsghdr& m = messages[groups];
    m = {};
    m.msg_hdr.msg_name = const_cast<sockaddr*>(first.endpoint.socketAddress());
    m.msg_hdr.msg_namelen = first.endpoint.socketAddressLength();
    m.msg_hdr.msg_iov = &iov[i];
    m.msg_hdr.msg_iovlen = n;
    m.msg_hdr.msg_control = control[groups];
    std::size_t controlLength = 0;
    if (n > 1) {
      auto* c = reinterpret_cast<cmsghdr*>(control[groups]);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto segmentSize = static_cast<std::uint16_t>(first.size);
      std::memcpy(CMSG_DATA(c), &segmentSize, sizeof segmentSize);
      controlLength = CMSG_SPACE(sizeof(std::uint16_t));
    }
    controlLength = writeSourceControl(m.msg_hdr, controlLength, first.endpoint);
    m.msg_hdr.msg_controllen = controlLength;
    if (controlLength == 0) m.msg_hdr.msg_control = nullptr;
    groupSize[groups++] = n;
    i += n;
  }
  int sent;
  do {
    sent = sendMessages(fd, messages, static_cast<unsigned>(groups), 0);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    // A refused group is never taken for a lost source: it goes out again
    // apart, where a source that is gone shows as itself.
    if (groupSize[0] > 1 && (errno == EIO || errno == EMSGSIZE || errno == EINVAL)) {
      if (errno == EIO) {
        state.segmentsWork.store(false, std::memory_order_relaxed);
      } else {
        rememberRefusal(state, datagrams[0].size);
      }
      return 0;
    }
    if (sourceRefused(datagrams[0], errno) || !datagramOwnFault(errno)) return -1;
    countDropped(state, errno, groupSize[0]);
    return static_cast<long>(groupSize[0]);  // the first group was refused; skip it
  }
  std::size_t done = 0;
  for (int g = 0; g < sent; ++g) done += groupSize[g];
  return static_cast<long>(done);
}

}  // namespace

void enableCoalescing(int fd) {
  int on = 1;
  ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);  // older kernels: datagrams come alone
}

long receiveBatch(int fd, std::span<Datagram> datagrams) {
  const std::size_t count = std::min(datagrams.size(), maxBatch);
  mmsghdr messages[maxBatch];
  iovec iov[maxBatch];
  sockaddr_in6 sources[maxBatch];
  alignas(cmsghdr) char control[maxBatch][CMSG_SPACE(sizeof(int)) + sourceControlBytes];
  for (std::size_t i = 0; i < count; ++i) {
    iov[i] = {datagrams[i].data, datagrams[i].capacity};
    messages[i] = {};
    messages[i].msg_hdr.msg_name = &sources[i];
    messages[i].msg_hdr.msg_namelen = sizeof sources[i];
    messages[i].msg_hdr.msg_iov = &iov[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_control = control[i];
    messages[i].msg_hdr.msg_controllen = sizeof control[i];
  }
  int n;
  do {
    n = ::recvmmsg(fd, messages, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  for (int i = 0; i < n; ++i) {
    // Sockets of the two IP families only ever report addresses of them.
    auto source = Endpoint::fromSocketAddress(reinterpret_cast<sockaddr*>(&sources[i]),
                                              messages[i].msg_hdr.msg_namelen);
    datagrams[i].endpoint = source.value_or(Endpoint());
    setArrival(datagrams[i].endpoint, messages[i].msg_hdr);
    datagrams[i].size = source ? messages[i].msg_len : 0;
    datagrams[i].segmentSize = groSegmentSize(messages[i].msg_hdr);
  }
  return n;
}

long sendBatch(int fd, std::span<const Datagram> datagrams, SendState& state, SendMessagesCall sendMessages) {
  std::size_t done = 0;
  while (done < datagrams.size()) {
    long n = sendGroups(fd, datagrams.subspan(done), state, sendMessages);
    if (n < 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<long>(done);
}

}  // namespace wg
