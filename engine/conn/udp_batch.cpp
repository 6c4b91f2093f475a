// Socket calls of one datagram each: the portable path, and the only one on
// systems without batched UDP calls (macOS). Sends never wait: a datagram
// with no room (macOS's ENOBUFS when the interface's queue is full, EAGAIN
// when the socket's buffer is) is dropped and counted, so that Linux runs
// this path as a Mac does rather than being paced by a blocking sender.
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "engine/conn/udp.hpp"
#include "engine/conn/udp_errors.hpp"
#include "engine/conn/udp_source.hpp"

namespace wg {
namespace {

constexpr std::size_t maxBatch = 128;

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

long receiveSingly(int fd, std::span<Datagram> datagrams) {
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
    setArrival(d.endpoint, header);
    d.size = static_cast<std::size_t>(n);
    d.segmentSize = 0;
    ++count;
  }
  return static_cast<long>(count);
}

long sendSingly(int fd, std::span<const Datagram> datagrams, SendState& state) {
  std::size_t done = 0;
  for (const Datagram& d : datagrams) {
    iovec iov = {d.data, d.size};
    alignas(cmsghdr) char control[sourceControlBytes];
    msghdr header{};
    header.msg_name = const_cast<sockaddr*>(d.endpoint.socketAddress());
    header.msg_namelen = d.endpoint.socketAddressLength();
    header.msg_iov = &iov;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = static_cast<socklen_t>(writeSourceControl(header, 0, d.endpoint));
    if (header.msg_controllen == 0) header.msg_control = nullptr;
    ssize_t n;
    do {
      n = ::sendmsg(fd, &header, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (!noBufferSpace(errno) && (sourceRefused(d, errno) || !datagramOwnFault(errno))) {
        return static_cast<long>(done);
      }
      countDropped(state, errno, 1);
    }
    ++done;
  }
  return static_cast<long>(done);
}

#ifndef __linux__
void enableCoalescing(int) {}
#endif

}  // namespace wg
