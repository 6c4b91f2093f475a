/*
 * Opens the listening socket and tunes accepted ones through plain POSIX calls. openListenSocket()
 * parses the address before it creates a descriptor, then binds and listens; a failure at either
 * step closes the descriptor, and on success the caller owns it. acceptFailurePasses() tells the
 * accept loop whether to retry or to end serving.
 */
#include "http/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>

#include "common/system_error.hpp"

namespace http {
namespace {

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
  // The uint16_t target makes from_chars refuse "65536" as out of range, and the end check below
  // refuses "80x", where parsing stops early.
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || portText.empty()) {
    return std::nullopt;
  }
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  // Accepts just dotted IPv4 text, so a host name such as "localhost" or an empty host gives
  // nothing.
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
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
  if (fd < 0) return socketError(context + ": socket", errno);
  // Lets a restarted daemon bind while old connections linger in TIME_WAIT;
  // a port that another socket listens on still refuses the bind.
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&*where), sizeof *where) != 0) {
    // Saved first because close() may overwrite errno.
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

void prepareAccepted(int fd) {
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  int size = acceptedBufferBytes;
  // Best effort: the results are ignored, and a failed call leaves the socket with the buffer size
  // it had.
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

bool acceptFailurePasses(int error) {
  switch (error) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED:
    case ECONNRESET: case EAGAIN: case EPROTO: case EPERM: case ETIMEDOUT:
    case ENETDOWN: case ENETUNREACH: case EHOSTUNREACH: case EHOSTDOWN: case ENOPROTOOPT:
      return true;
    // Anything else, such as EBADF, ends serving rather than being retried.
    default:
      return false;
  }
}

}  // namespace http
