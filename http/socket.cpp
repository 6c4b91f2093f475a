/*
 * Opens listening sockets and tells the server what descriptors and accept errors mean.
 * openListenSocket parses a numeric address, with no name lookup, then creates, configures, binds
 * and listens in that order, because the options have to be in place before the steps they affect.
 * Once it succeeds the caller owns the descriptor; a failed bind or listen closes it here.
 */
#include "http/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>

#include "common/system_error.hpp"

namespace http {
namespace {

// Keeps the number beside the text: runDaemon reads it through code() to tell a missing IPv6
// loopback from a taken port.
Error socketError(const std::string& context, int error) {
  return Error::fromErrno(context + ": " + systemReason(error), error);
}

struct SocketAddress {
  // Zeroed, so that fields parseAddress leaves unset, such as the IPv6 scope, are 0.
  sockaddr_storage storage{};
  socklen_t size = 0;
  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Parses "a.b.c.d:port" or "[ipv6]:port".
std::optional<SocketAddress> parseAddress(std::string_view address) {
  // The last colon splits off the port, so "[::1]:8080" gives "[::1]" and "8080".
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  std::string_view portText = address.substr(colon + 1);
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // A port above 65535 overflows uint16_t and sets ec; the end check refuses trailing text, as in
  // "80x".
  if (ec != std::errc() || end != portText.data() + portText.size() || portText.empty()) {
    return std::nullopt;
  }
  SocketAddress out;
  // An empty "[]" falls through to the IPv4 parse, which refuses it.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(out.storage);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    out.size = sizeof v6;
    if (inet_pton(AF_INET6, std::string(host.substr(1, host.size() - 2)).c_str(), &v6.sin6_addr) != 1) {
      return std::nullopt;
    }
    return out;
  }
  auto& v4 = reinterpret_cast<sockaddr_in&>(out.storage);
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  out.size = sizeof v4;
  if (inet_pton(AF_INET, std::string(host).c_str(), &v4.sin_addr) != 1) return std::nullopt;
  return out;
}

}  // namespace

Result<int> openListenSocket(std::string_view address) {
  std::string context = "listen tcp " + std::string(address);
  auto where = parseAddress(address);
  if (!where) return Error(context + ": not an IP address and port");
#ifdef __linux__
  int fd = socket(where->family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
  int fd = socket(where->family(), SOCK_STREAM, 0);
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
  if (fd < 0) return socketError(context + ": socket", errno);
  // Lets a restarted daemon bind while old connections linger in TIME_WAIT;
  // a port that another socket listens on still refuses the bind.
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Otherwise an IPv6 wildcard socket could claim the IPv4 side of the port too.
  if (where->family() == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  // Accepted sockets inherit these; set later, the window a connection
  // advertised first would still be the default's.
  int size = acceptedBufferBytes;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (bind(fd, where->get(), where->size) != 0) {
    // Saved first, since close may overwrite errno.
    int error = errno;
    close(fd);
    return socketError(context + ": bind", error);
  }
  if (listen(fd, SOMAXCONN) != 0) {
    int error = errno;
    close(fd);
    return socketError(context + ": listen", error);
  }
  return fd;
}

void prepareAccepted(int fd) { fcntl(fd, F_SETFD, FD_CLOEXEC); }

bool peerLeft(int fd) {
#ifdef __linux__
  // POLLRDHUP reports the peer's FIN even behind bytes nobody has read.
  pollfd watched{fd, POLLRDHUP, 0};
  // The zero timeout makes this return at once; no event and a failed poll both count as the peer
  // still being there.
  if (poll(&watched, 1, 0) <= 0) return false;
  return (watched.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
#else
  char byte;
  // Peeking leaves the byte for the real reader. A result of 0 is the peer's end of stream, while
  // having nothing to read yet is not.
  ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
#endif
}

// Chooses between a paused retry and the end of serving: on false the server stops all its
// listeners, so a code missing from this list is final.
bool acceptFailurePasses(int error) {
  switch (error) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED:
    case ECONNRESET: case EAGAIN: case EPROTO: case EPERM: case ETIMEDOUT:
    case ENETDOWN: case ENETUNREACH: case EHOSTUNREACH: case EHOSTDOWN: case ENOPROTOOPT:
      return true;
    default:
      return false;
  }
}

}  // namespace http
