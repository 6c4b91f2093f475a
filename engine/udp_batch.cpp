// Batched socket calls: recvmmsg/sendmmsg on Linux; one datagram per call
// elsewhere (macOS has no batched UDP interface).
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "engine/udp.hpp"

namespace wg {
namespace {

constexpr std::size_t maxBatch = 128;

// A datagram refused for itself (too large, bad address) or dropped for want
// of buffers: skip it and go on, as a lost packet.
bool datagramOwnFault(int error) {
  return error == EMSGSIZE || error == EINVAL || error == EAFNOSUPPORT || error == ENOBUFS;
}

}  // namespace

#ifdef __linux__

long receiveBatch(int fd, std::span<Datagram> datagrams) {
  const std::size_t count = std::min(datagrams.size(), maxBatch);
  mmsghdr messages[maxBatch];
  iovec iov[maxBatch];
  sockaddr_in6 sources[maxBatch];
  for (std::size_t i = 0; i < count; ++i) {
    iov[i] = {datagrams[i].data, datagrams[i].capacity};
    messages[i] = {};
    messages[i].msg_hdr.msg_name = &sources[i];
    messages[i].msg_hdr.msg_namelen = sizeof sources[i];
    messages[i].msg_hdr.msg_iov = &iov[i];
    messages[i].msg_hdr.msg_iovlen = 1;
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
    datagrams[i].size = source ? messages[i].msg_len : 0;
  }
  return n;
}

long sendBatch(int fd, std::span<const Datagram> datagrams) {
  mmsghdr messages[maxBatch];
  iovec iov[maxBatch];
  std::size_t sent = 0;
  while (sent < datagrams.size()) {
    const std::size_t count = std::min(datagrams.size() - sent, maxBatch);
    for (std::size_t i = 0; i < count; ++i) {
      const Datagram& d = datagrams[sent + i];
      iov[i] = {d.data, d.size};
      messages[i] = {};
      messages[i].msg_hdr.msg_name = const_cast<sockaddr*>(d.endpoint.socketAddress());
      messages[i].msg_hdr.msg_namelen = d.endpoint.socketAddressLength();
      messages[i].msg_hdr.msg_iov = &iov[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    int n = ::sendmmsg(fd, messages, static_cast<unsigned>(count), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!datagramOwnFault(errno)) return -1;
      n = 1;  // the first one was refused; skip it
    }
    sent += static_cast<std::size_t>(n);
  }
  return static_cast<long>(sent);
}

#else

long receiveBatch(int fd, std::span<Datagram> datagrams) {
  std::size_t count = 0;
  while (count < datagrams.size() && count < maxBatch) {
    Datagram& d = datagrams[count];
    sockaddr_in6 source{};
    socklen_t length = sizeof source;
    ssize_t n = ::recvfrom(fd, d.data, d.capacity, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&source), &length);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return count > 0 ? static_cast<long>(count) : -1;
    }
    auto endpoint = Endpoint::fromSocketAddress(reinterpret_cast<sockaddr*>(&source), length);
    if (!endpoint) continue;
    d.endpoint = *endpoint;
    d.size = static_cast<std::size_t>(n);
    ++count;
  }
  return static_cast<long>(count);
}

long sendBatch(int fd, std::span<const Datagram> datagrams) {
  for (const Datagram& d : datagrams) {
    ssize_t n;
    do {
      n = ::sendto(fd, d.data, d.size, 0, d.endpoint.socketAddress(), d.endpoint.socketAddressLength());
    } while (n < 0 && errno == EINTR);
    if (n < 0 && !datagramOwnFault(errno)) return -1;
  }
  return static_cast<long>(datagrams.size());
}

#endif

}  // namespace wg
