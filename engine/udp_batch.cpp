// Batched socket calls: recvmmsg/sendmmsg on Linux, where consecutive
// datagrams to one endpoint also leave as one segmented send (UDP GSO); one
// datagram per call elsewhere (macOS has no batched UDP interface).
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <atomic>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/udp.hpp"
#include "engine/udp_source.hpp"

namespace wg {
namespace {

// Caps one receiveSingly call: a longer span is filled only this far and the rest stays queued in
// the socket. sendSingly has no such cap.
constexpr std::size_t maxBatch = 128;

// A datagram refused for itself (too large, bad address) or dropped for want
// of buffers: skip it and go on, as a lost packet.
bool datagramOwnFault(int error) {
  return error == EMSGSIZE || error == EINVAL || error == EAFNOSUPPORT || error == ENOBUFS;
}

// A send from a chosen source refused, likely because that address is no
// longer ours: not the datagram's fault, and the caller must know.
bool sourceRefused(const Datagram& datagram, int error) {
  return datagram.endpoint.source() && (error == EINVAL || error == EADDRNOTAVAIL);
}

}  // namespace

void splitSegments(const Datagram& datagram, std::vector<Datagram>& out) {
  const std::size_t step = datagram.segmentSize;
  if (step == 0 || step >= datagram.size) {
    out.push_back(datagram);
    out.back().segmentSize = 0;
    return;
  }
  for (std::size_t offset = 0; offset < datagram.size; offset += step) {
    const std::size_t size = std::min(step, datagram.size - offset);
    out.push_back({datagram.data + offset, size, size, datagram.endpoint, 0});
  }
}

#ifdef __linux__

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace {

// Datagrams that may share one segmented send: same destination, same source.
bool sameRoute(const Endpoint& a, const Endpoint& b) { return a == b && a.source() == b.source(); }

}  // namespace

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
    datagrams[i].endpoint.setSource(arrivedAt(messages[i].msg_hdr));
    datagrams[i].size = source ? messages[i].msg_len : 0;
    datagrams[i].segmentSize = groSegmentSize(messages[i].msg_hdr);
  }
  return n;
}

// The kernel refuses segmented sends where the device cannot checksum them
// (EIO); from then on every datagram goes on its own.
std::atomic<bool> segmentationWorks{true};

// Up to this many datagrams of one size (the last may be shorter) to one
// endpoint, from one source, become one segmented send, within the largest
// UDP payload.
constexpr std::size_t maxSegments = 64;
constexpr std::size_t maxSegmentedBytes = 65000;

// Sends up to maxBatch datagrams, grouped; returns how many went out (the
// skipped ones included) or -1 with errno.
long sendGroups(int fd, std::span<const Datagram> datagrams, bool segment) {
  mmsghdr messages[maxBatch];
  std::size_t groupSize[maxBatch];
  iovec iov[maxBatch];
  alignas(cmsghdr) char control[maxBatch][CMSG_SPACE(sizeof(std::uint16_t)) + sourceControlBytes];
  const std::size_t count = std::min(datagrams.size(), maxBatch);
  std::size_t groups = 0;
  for (std::size_t i = 0; i < count;) {
    const Datagram& first = datagrams[i];
    std::size_t n = 1, total = first.size;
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
    if (first.endpoint.source()) controlLength = writeSourceControl(m.msg_hdr, controlLength, *first.endpoint.source());
    m.msg_hdr.msg_controllen = controlLength;
    if (controlLength == 0) m.msg_hdr.msg_control = nullptr;
    groupSize[groups++] = n;
    i += n;
  }
  int sent;
  do {
    sent = ::sendmmsg(fd, messages, static_cast<unsigned>(groups), 0);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    if (segment && groupSize[0] > 1 && errno == EIO) {
      segmentationWorks = false;
      return 0;  // nothing went out: the caller retries without segments
    }
    if (sourceRefused(datagrams[0], errno) || !datagramOwnFault(errno)) return -1;
    return static_cast<long>(groupSize[0]);  // the first group was refused; skip it
  }
  std::size_t done = 0;
  for (int g = 0; g < sent; ++g) done += groupSize[g];
  return static_cast<long>(done);
}

long sendBatch(int fd, std::span<const Datagram> datagrams) {
  std::size_t sent = 0;
  while (sent < datagrams.size()) {
    long n = sendGroups(fd, datagrams.subspan(sent), segmentationWorks.load(std::memory_order_relaxed));
    if (n < 0) return -1;
    sent += static_cast<std::size_t>(n);
  }
  return static_cast<long>(sent);
}

#else

void enableCoalescing(int) {}

long receiveBatch(int fd, std::span<Datagram> datagrams) {
  std::size_t count = 0;
  while (count < datagrams.size() && count < maxBatch) {
    Datagram& d = datagrams[count];
    sockaddr_in6 source{};
    iovec iov = {d.data, d.capacity};
    alignas(cmsghdr) char control[sourceControlBytes];
    msghdr header{};
    header.msg_name = &source;
    header.msg_namelen = sizeof source;
    header.msg_iov = &iov;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd, &header, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return count > 0 ? static_cast<long>(count) : -1;
    }
    auto endpoint = Endpoint::fromSocketAddress(reinterpret_cast<sockaddr*>(&source), header.msg_namelen);
    if (!endpoint) continue;
    d.endpoint = *endpoint;
    d.endpoint.setSource(arrivedAt(header));
    d.size = static_cast<std::size_t>(n);
    d.segmentSize = 0;
    ++count;
  }
  return static_cast<long>(count);
}

long sendBatch(int fd, std::span<const Datagram> datagrams) {
  for (const Datagram& d : datagrams) {
    iovec iov = {d.data, d.size};
    alignas(cmsghdr) char control[sourceControlBytes];
    msghdr header{};
    header.msg_name = const_cast<sockaddr*>(d.endpoint.socketAddress());
    header.msg_namelen = d.endpoint.socketAddressLength();
    header.msg_iov = &iov;
    header.msg_iovlen = 1;
    if (d.endpoint.source()) {
      header.msg_control = control;
      header.msg_controllen = static_cast<socklen_t>(writeSourceControl(header, 0, *d.endpoint.source()));
    }
    ssize_t n;
    do {
      n = ::sendmsg(fd, &header, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (sourceRefused(d, errno) || !datagramOwnFault(errno))) return -1;
  }
  return static_cast<long>(datagrams.size());
}

#endif

}  // namespace wg
