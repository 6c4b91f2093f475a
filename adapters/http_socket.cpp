/*
 * Wraps the POSIX calls under the server: opening the listener, accepting, and timed reads and
 * writes on connections. Opening reports failure as an Error with text, while accepting leaves the
 * reason in errno, which the caller must save before another call changes it. Reads and writes
 * wait in poll first, so that a silent peer holds its thread only for a bounded time: a read has
 * an absolute deadline, a write a stall limit that starts afresh after each piece sent.
 */
#include "adapters/http_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "common/system_error.hpp"

namespace http {
namespace {

#if !defined(__linux__)
void setCloseOnExec(int fd) { fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC); }
#endif

Error socketError(const std::string& context, int error) {
  return Error(context + ": " + systemReason(error));
}

// Parses "a.b.c.d:port".
std::optional<sockaddr_in> parseAddress(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(address.substr(0, colon));
  std::string_view portText = address.substr(colon + 1);
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // Parsing stops at the first non-digit, so the end check refuses "80x"; "65536" does not fit
  // uint16_t and sets ec.
  if (ec != std::errc() || end != portText.data() + portText.size() || portText.empty()) {
    return std::nullopt;
  }
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &out.sin_addr) != 1) return std::nullopt;
  return out;
}

}  // namespace

Result<int> openListenSocket(std::string_view address) {
  std::string context = "listen tcp " + std::string(address);
  auto where = parseAddress(address);
  if (!where) return Error(context + ": not an IPv4 address and port");
#ifdef __linux__
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd >= 0) setCloseOnExec(fd);
#endif
  if (fd < 0) return socketError(context + ": socket", errno);
  // Lets a restarted daemon bind while old connections linger in TIME_WAIT;
  // a port that another socket listens on still refuses the bind.
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&*where), sizeof *where) != 0) {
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

int acceptConnection(int listenFd) {
#ifdef __linux__
  return accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
#else
  int fd = accept(listenFd, nullptr, nullptr);
  if (fd >= 0) {
    setCloseOnExec(fd);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
  }
  return fd;
#endif
}

bool acceptFailurePasses(int error) {
  switch (error) {
    // EINVAL, which Linux gives for a listener that was shut down, falls to the default, and that
    // is what ends serve().
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED:
    case ECONNRESET: case EAGAIN: case EPROTO: case EPERM: case ETIMEDOUT:
    case ENETDOWN: case ENETUNREACH: case EHOSTUNREACH: case EHOSTDOWN: case ENOPROTOOPT:
      return true;
    default:
      return false;
  }
}

ReadOutcome readSome(int fd, std::string& into, Deadline deadline) {
  for (;;) {
    int timeoutMs = -1;
    if (deadline) {
      // Rounded up: with 0.4 ms left, rounding down would give 0 and time out early. Without a
      // deadline the timeout stays -1 and poll waits indefinitely.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ReadOutcome::timedOut;
      timeoutMs = static_cast<int>(left.count());
    }
    pollfd ready{fd, POLLIN, 0};
    int n = poll(&ready, 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadOutcome::failed;
    if (n == 0) continue;  // the deadline check above decides
    char buffer[16384];
    ssize_t got = read(fd, buffer, sizeof buffer);
    // Readiness can be spurious, so this polls again under the same deadline.
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return ReadOutcome::failed;
    if (got == 0) return ReadOutcome::closed;
    into.append(buffer, static_cast<size_t>(got));
    return ReadOutcome::data;
  }
}

// Closing with unread input can make TCP send a reset that destroys an answer still in flight. So
// only the sending side ends first, and input is dropped until the peer closes, the linger time is
// over or maxBytes is reached. The deadline covers the whole drain, so a trickle of bytes cannot
// extend it.
void closeLingering(int fd, std::chrono::milliseconds linger, std::size_t maxBytes) {
  ::shutdown(fd, SHUT_WR);
  const Deadline deadline = std::chrono::steady_clock::now() + linger;
  std::string dropped;
  for (std::size_t total = 0; total < maxBytes; dropped.clear()) {
    if (readSome(fd, dropped, deadline) != ReadOutcome::data) break;
    total += dropped.size();
  }
  ::close(fd);
}

bool sendAll(int fd, std::string_view bytes, std::chrono::milliseconds stall) {
#ifdef __linux__
  constexpr int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
#else
  constexpr int flags = MSG_DONTWAIT;  // SO_NOSIGPIPE is set on the socket at accept
#endif
  // MSG_DONTWAIT makes send take only what fits, leaving all waiting to poll, where the stall
  // limit applies.
  while (!bytes.empty()) {
    pollfd ready{fd, POLLOUT, 0};
    int n = poll(&ready, 1, static_cast<int>(stall.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    ssize_t sent = send(fd, bytes.data(), bytes.size(), flags);
    if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

}  // namespace http
