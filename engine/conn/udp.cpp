#ifdef __APPLE__
#define __APPLE_USE_RFC_3542  // IPV6_DONTFRAG
#endif
#include "engine/conn/udp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <shared_mutex>
#include <utility>

#include "engine/conn/udp_source.hpp"
#include "engine/base/wakeup.hpp"

namespace wg {

namespace {

constexpr int socketBufferBytes = 7 << 20;

Error systemError(const std::string& what) { return Error::fromErrno(what + ": " + std::strerror(errno), errno); }

void growBuffers(int fd) {
  int size = socketBufferBytes;
#ifdef __linux__
  // Root may exceed the system's limits; otherwise the plain options below
  // take what the limits allow.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
#else
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
#endif
}

// A bound socket of `family` on `port`, or -1 with errno set.
int openSocket(int family, std::uint16_t port, DataPath path) {
  int fd = ::socket(family, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  IpAddress any;
  any.family = family == AF_INET6 ? IpFamily::v6 : IpFamily::v4;
  const Endpoint address = Endpoint::fromAddress(any, port);
  if (family == AF_INET6) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  // Blocking; receives use MSG_DONTWAIT. The native path's batched sends
  // block on a full socket buffer, which paces them; the portable path's
  // sends never wait and drop what finds no room, as macOS does with ENOBUFS
  // (both counted in SendState::bufferDrops).
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || ::bind(fd, address.socketAddress(), address.socketAddressLength()) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  growBuffers(fd);
  if (path == DataPath::native) enableCoalescing(fd);
  enableSourceReporting(fd, any.family);
  return fd;
}

// Marks what the socket sends (Linux policy routing, so that a tunnel's own
// packets can be kept out of the tunnel); other systems have no such mark.
void applyMark(int fd, std::uint32_t mark) {
#ifdef __linux__
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
#else
  (void)fd;
  (void)mark;
#endif
}

// While it lives, the datagrams sent on `fd` are never fragmented: too large
// for the path, they are refused. Then the socket's own setting is back (the
// system's default lets those larger than the path's MTU fragment).
class KeptWhole {
 public:
  KeptWhole(int fd, IpFamily family) : fd_(fd) {
    int whole = 1;
    if (family == IpFamily::v6) {
#ifdef IPV6_DONTFRAG
      level_ = IPPROTO_IPV6, name_ = IPV6_DONTFRAG;
#endif
    } else {
#ifdef __linux__
      level_ = IPPROTO_IP, name_ = IP_MTU_DISCOVER, whole = IP_PMTUDISC_DO;
#elif defined(IP_DONTFRAG)
      level_ = IPPROTO_IP, name_ = IP_DONTFRAG;
#endif
    }
    socklen_t length = sizeof previous_;
    if (level_ < 0 || ::getsockopt(fd_, level_, name_, &previous_, &length) != 0) {
      level_ = -1;
      return;
    }
    ::setsockopt(fd_, level_, name_, &whole, sizeof whole);
  }
  ~KeptWhole() {
    const int saved = errno;
    if (level_ >= 0) ::setsockopt(fd_, level_, name_, &previous_, sizeof previous_);
    errno = saved;
  }
  KeptWhole(const KeptWhole&) = delete;
  KeptWhole& operator=(const KeptWhole&) = delete;

 private:
  const int fd_;
  int level_ = -1;  // none: the system has no such option
  int name_ = 0;
  int previous_ = 0;
};

std::uint16_t boundPort(int fd) {
  sockaddr_in6 address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  std::optional<Endpoint> bound = Endpoint::fromSocketAddress(reinterpret_cast<sockaddr*>(&address), length);
  return bound ? bound->port() : 0;
}

}  // namespace

// One generation of sockets. Receivers and senders hold it while they use its
// descriptors, so they are closed only after the last user let go.
struct UdpBind::Sockets {
  int fds[socketCount] = {-1, -1};
  std::uint16_t port = 0;
  SendState sendState[socketCount];
  // Taken shared by every send and alone by one that keeps its datagrams
  // whole, which turns fragmentation off for itself only.
  std::shared_mutex fragmenting[socketCount];
  std::atomic<std::uint64_t> noSocketDrops{0};  // datagrams of a family without a socket
  std::atomic<std::uint64_t> wholeRefusedDrops{0};  // SendDrops::wholeRefused
  Wakeup retired;
  ~Sockets() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  std::size_t indexFor(IpFamily family) const { return family == IpFamily::v6 ? 1 : 0; }
};

UdpBind::UdpBind(DataPath path) : path_(path) {}
UdpBind::~UdpBind() { close(); }

std::shared_ptr<UdpBind::Sockets> UdpBind::current() {
  std::lock_guard lock(mu_);
  return sockets_;
}

std::uint16_t UdpBind::port() const {
  std::lock_guard lock(mu_);
  return sockets_ ? sockets_->port : 0;
}

Result<std::uint16_t> UdpBind::open(std::uint16_t port) {
  std::lock_guard reopening(reopenMu_);
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error("udp: closed");
    if (sockets_ && port != 0 && sockets_->port == port) return port;
  }
  // The new sockets are bound before the old ones go, so a failed bind
  // leaves the device with the sockets it had.
  auto fresh = std::make_shared<Sockets>();
  if (Error err = fresh->retired.open()) return Error::wrap("udp", err);
  // With port 0 the IPv4 socket picks the port and IPv6 must take the same;
  // if another program holds it for IPv6, pick again.
  for (int attempt = 0;; ++attempt) {
    fresh->fds[0] = openSocket(AF_INET, port, path_);
    if (fresh->fds[0] < 0) return Error::wrap("udp", systemError("bind IPv4 port " + std::to_string(port)));
    fresh->port = boundPort(fresh->fds[0]);
    fresh->fds[1] = openSocket(AF_INET6, fresh->port, path_);
    if (fresh->fds[1] >= 0 || errno == EAFNOSUPPORT || errno == EADDRNOTAVAIL) break;
    if (port != 0 || attempt == 10) return Error::wrap("udp", systemError("bind IPv6 port " + std::to_string(fresh->port)));
    ::close(fresh->fds[0]);
  }
  std::shared_ptr<Sockets> old;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error("udp: closed");
    for (int fd : fresh->fds) applyMark(fd, mark_);
    old = std::exchange(sockets_, fresh);
    changed_.notify_all();
  }
  // Readers blocked on the old sockets move over; the last user closes them.
  if (old) old->retired.signal();
  return fresh->port;
}

Result<std::size_t> UdpBind::receive(std::size_t index, std::span<Datagram> datagrams) {
  std::shared_ptr<Sockets> sockets;
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return closed_ || sockets_; });
    if (closed_) return Error("udp: closed");
    sockets = sockets_;
  }
  const int fd = index < socketCount ? sockets->fds[index] : -1;
  if (fd < 0) {
    // No such socket in this generation: wait for the next one.
    pollfd wake = {sockets->retired.fd(), POLLIN, 0};
    while (::poll(&wake, 1, -1) < 0 && errno == EINTR) {}
    return std::size_t{0};
  }
  for (;;) {
    long n = receiveOn(fd, datagrams);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0) return Error::wrap("udp", systemError("receive"));
    if (!waitReadable(fd, sockets->retired)) return std::size_t{0};
  }
}

Error UdpBind::send(std::span<const Datagram> datagrams, std::size_t* handled) {
  if (handled) *handled = 0;
  std::shared_ptr<Sockets> sockets = current();
  if (!sockets) return Error("udp: not open");
  for (std::size_t start = 0; start < datagrams.size();) {
    // Runs of one family, whole or not, go out in one batch.
    const IpFamily family = datagrams[start].endpoint.family();
    const bool whole = datagrams[start].dontFragment;
    std::size_t end = start + 1;
    while (end < datagrams.size() && datagrams[end].endpoint.family() == family &&
           datagrams[end].dontFragment == whole) {
      ++end;
    }
    const std::size_t index = sockets->indexFor(family);
    const int fd = sockets->fds[index];
    const std::span<const Datagram> run = datagrams.subspan(start, end - start);
    long done;
    if (fd < 0) {
      sockets->noSocketDrops.fetch_add(run.size(), std::memory_order_relaxed);
      done = static_cast<long>(run.size());
    } else if (whole) {
      // Alone on the socket, so the refusals counted meanwhile are this run's.
      std::unique_lock alone(sockets->fragmenting[index]);
      std::atomic<std::uint64_t>& refused = sockets->sendState[index].refusedDrops;
      const std::uint64_t refusedBefore = refused.load(std::memory_order_relaxed);
      {
        KeptWhole kept(fd, family);
        done = sendOn(fd, run, sockets->sendState[index]);
      }
      const std::uint64_t refusedHere = refused.load(std::memory_order_relaxed) - refusedBefore;
      refused.fetch_sub(refusedHere, std::memory_order_relaxed);
      sockets->wholeRefusedDrops.fetch_add(refusedHere, std::memory_order_relaxed);
    } else {
      std::shared_lock shared(sockets->fragmenting[index]);
      done = sendOn(fd, run, sockets->sendState[index]);
    }
    if (handled) *handled = start + static_cast<std::size_t>(done);
    if (static_cast<std::size_t>(done) < run.size()) return Error::wrap("udp", systemError("send"));
    start = end;
  }
  return Error();
}

SendDrops UdpBind::takeDrops() {
  SendDrops drops;
  std::shared_ptr<Sockets> sockets = current();
  if (!sockets) return drops;
  for (SendState& state : sockets->sendState) {
    drops.noBuffer += state.bufferDrops.exchange(0, std::memory_order_relaxed);
    drops.refused += state.refusedDrops.exchange(0, std::memory_order_relaxed);
  }
  drops.noSocket = sockets->noSocketDrops.exchange(0, std::memory_order_relaxed);
  drops.wholeRefused = sockets->wholeRefusedDrops.exchange(0, std::memory_order_relaxed);
  return drops;
}

long UdpBind::receiveOn(int fd, std::span<Datagram> datagrams) const {
#ifdef __linux__
  if (path_ == DataPath::native) return receiveBatch(fd, datagrams);
#endif
  return receiveSingly(fd, datagrams);
}

long UdpBind::sendOn(int fd, std::span<const Datagram> datagrams, SendState& state) const {
#ifdef __linux__
  if (path_ == DataPath::native) return sendBatch(fd, datagrams, state);
#endif
  return sendSingly(fd, datagrams, state);
}

void UdpBind::setMark(std::uint32_t mark) {
  std::lock_guard lock(mu_);
  mark_ = mark;
  if (sockets_)
    for (int fd : sockets_->fds) applyMark(fd, mark);
}

void UdpBind::close() {
  std::shared_ptr<Sockets> old;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    old = std::move(sockets_);
    changed_.notify_all();
  }
  if (old) old->retired.signal();
}

}  // namespace wg
