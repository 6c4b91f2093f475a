#include "engine/uapi_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "common/system_error.hpp"
#include "engine/crypto.hpp"
#include "engine/device.hpp"
#include "engine/uapi/uapi.hpp"

namespace wg {
namespace {

using Clock = std::chrono::steady_clock;

// How long a failing accept waits before the next try: doubled after each
// failure in a row, up to the longest.
constexpr std::chrono::milliseconds firstAcceptBackoff{100};
constexpr std::chrono::milliseconds longestAcceptBackoff{5000};

// The folder must be one no other account can write to: anyone who could
// would be able to put their own socket where tools look for ours.
Error prepareFolder(const std::string& folder) {
  if (mkdir(folder.c_str(), 0755) == 0) {
    chmod(folder.c_str(), 0755);  // as documented, whatever the umask
  } else if (errno != EEXIST) {
    return systemError("mkdir", folder, errno);
  }
  struct stat st;
  if (lstat(folder.c_str(), &st) != 0) return systemError("lstat", folder, errno);
  if (!S_ISDIR(st.st_mode)) return Error("socket folder " + folder + ": not a folder");
  if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return Error("socket folder " + folder + ": another account may write to it");
  return Error();
}

int newUnixSocket() {
#ifdef __linux__
  return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#endif
}

// Whether a server answers on the socket at `address`.
bool someoneListens(const sockaddr_un& address) {
  int fd = newUnixSocket();
  if (fd < 0) return false;
  const bool answered = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return answered;
}

// A socket left by a process that ended without removing it; one that a
// running process still serves stays, and opening fails.
Error removeStaleSocket(const std::string& path, const sockaddr_un& address) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Error() : systemError("lstat", path, errno);
  if (!S_ISSOCK(st.st_mode)) return Error(path + ": exists and is not a socket");
  if (someoneListens(address)) return Error(path + ": in use by another running device");
  if (unlink(path.c_str()) != 0) return systemError("remove", path, errno);
  return Error();
}

// A non-blocking, close-on-exec client on which writes to a closed peer fail
// instead of raising SIGPIPE (Linux: MSG_NOSIGNAL at send). -1 with errno.
int acceptClient(int listenFd) {
#ifdef __linux__
  return accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
#else
  int fd = accept(listenFd, nullptr, nullptr);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
  if (setNonBlockingCloexec(fd)) {
    close(fd);
    errno = EIO;
    return -1;
  }
  return fd;
#endif
}

// Failures after which accepting again later may succeed.
bool acceptFailurePasses(int error) {
  switch (error) {
    case EINTR: case EAGAIN: case ECONNABORTED: case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
    case EPROTO: case EPERM: case EIO:
      return true;
    default:
      return false;
  }
}

// Waits for `events` on `fd` until `deadline`; false when the time is up,
// the server stops, or poll fails.
bool waitFor(int fd, short events, Clock::time_point deadline, const Wakeup& stop) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{fd, events, 0}, {stop.fd(), POLLIN, 0}};
    int n = poll(fds, 2, int(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

// Reads what the client sent next into `buffer`: its size, 0 once the client
// has ended sending, -1 when it failed or sent nothing before `deadline`.
ssize_t readSome(int fd, char (&buffer)[4096], Clock::time_point deadline, const Wakeup& stop) {
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n >= 0) return n;
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (errno != EINTR && !waitFor(fd, POLLIN, deadline, stop)) return -1;
  }
}

bool sendAll(int fd, std::string_view bytes, Clock::time_point deadline, const Wakeup& stop) {
#ifdef __linux__
  constexpr int flags = MSG_NOSIGNAL;
#else
  constexpr int flags = 0;  // SO_NOSIGPIPE is set at accept
#endif
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), flags);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(fd, POLLOUT, deadline, stop)) return false;
      continue;
    }
    if (n <= 0) return false;
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<UapiSocket>> UapiSocket::open(Device& device, const std::string& interfaceName,
                                                     const UapiSocketOptions& options, Logger logger) {
  const std::string path = options.folder + "/" + interfaceName + ".sock";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return Error("socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  if (Error err = prepareFolder(options.folder)) return err;
  if (Error err = removeStaleSocket(path, address)) return err;
  int fd = newUnixSocket();
  if (fd < 0) return systemError("socket", path, errno);
  // Until listen() nobody can connect, so the mode is right before anyone can.
  struct stat st;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      chmod(path.c_str(), 0600) != 0 || lstat(path.c_str(), &st) != 0 || listen(fd, 16) != 0) {
    Error err = systemError("listen", path, errno);
    close(fd);
    return err;
  }
  std::unique_ptr<UapiSocket> server(new UapiSocket(device, fd, path, st.st_ino, options, std::move(logger)));
  if (Error err = server->stop_.open()) return err;  // the destructor closes and removes the socket
  server->thread_ = std::thread([raw = server.get()] { raw->serve(); });
  return server;
}

UapiSocket::UapiSocket(Device& device, int listenFd, std::string path, ino_t inode,
                       const UapiSocketOptions& options, Logger logger)
    : device_(device),
      listenFd_(listenFd),
      path_(std::move(path)),
      inode_(inode),
      options_(options),
      logger_(std::move(logger)) {}

UapiSocket::~UapiSocket() {
  if (thread_.joinable()) {
    stop_.signal();
    thread_.join();
  }
  close(listenFd_);
  struct stat st;
  if (lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode_) unlink(path_.c_str());
}

void UapiSocket::serve() {
  std::chrono::milliseconds backoff = firstAcceptBackoff;
  for (;;) {
    if (!waitReadable(listenFd_, stop_)) return;
    int client = acceptClient(listenFd_);
    if (client >= 0) {
      backoff = firstAcceptBackoff;
      serveClient(client);
      continue;
    }
    int error = errno;
    if (error == EINTR || error == EAGAIN || error == ECONNABORTED) continue;
    if (!acceptFailurePasses(error)) {
      logger_.errorf("configuration socket %s: accept: %s; no longer serving", path_.c_str(), std::strerror(error));
      return;
    }
    // Out of descriptors or memory for now: said once per run of failures,
    // with longer and longer pauses until accepting works again.
    if (backoff == firstAcceptBackoff) {
      logger_.errorf("configuration socket %s: accept: %s; retrying", path_.c_str(), std::strerror(error));
    }
    if (waitFor(stop_.fd(), POLLIN, Clock::now() + backoff, stop_)) return;
    backoff = std::min(backoff * 2, longestAcceptBackoff);
  }
}

void UapiSocket::serveClient(int fd) {
  const Clock::time_point start = Clock::now();
  // A client may take clientTimeLimit between bytes (and to read its answer),
  // clientTotalLimit in all.
  auto nextDeadline = [&] { return std::min(Clock::now() + options_.clientTimeLimit, start + options_.clientTotalLimit); };
  char buffer[4096];
  std::string received;  // the operation line, then get's lines
  size_t opEnd;
  bool ended = false;
  while ((opEnd = received.find('\n')) == std::string::npos && !ended) {
    const ssize_t n = received.size() > options_.maxRequestBytes ? -1 : readSome(fd, buffer, nextDeadline(), stop_);
    if (n < 0) return (void)close(fd);
    ended = n == 0;
    received.append(buffer, size_t(n));
  }
  const std::string op = received.substr(0, opEnd);
  const std::string_view rest = opEnd == std::string::npos ? std::string_view() : std::string_view(received).substr(opEnd + 1);
  std::string reply;
  if (op == "get=1") {
    // Its lines up to the first empty one, which none of them may exceed.
    std::string lines(rest);
    while (!ended && !lines.starts_with('\n') && lines.find("\n\n") == std::string::npos) {
      const ssize_t n = lines.size() > options_.maxRequestBytes ? -1 : readSome(fd, buffer, nextDeadline(), stop_);
      if (n < 0) return (void)close(fd);
      ended = n == 0;
      lines.append(buffer, size_t(n));
    }
    reply = device_.ipcGet();
    reply += uapi::errnoAnswer(0);
  } else if (op == "set=1" && options_.readOnly) {
    // Refused at once: nothing of it is read, so it costs nothing.
    reply = uapi::errnoAnswer(-EPERM);
  } else if (op == "set=1") {
    // Parsed as it arrives, up to the empty line or the end; only a line
    // longer than maxRequestBytes is too long.
    uapi::SetParser parser;
    parser.feed(rest);
    while (!ended && !parser.ended()) {
      const ssize_t n = parser.pendingBytes() > options_.maxRequestBytes ? -1 : readSome(fd, buffer, nextDeadline(), stop_);
      if (n < 0) return (void)close(fd);
      ended = n == 0;
      parser.feed(std::string_view(buffer, size_t(n)));
    }
    const uapi::ParsedSet parsed = parser.finish();
    reply = uapi::errnoAnswer(device_.ipcSetParsed(parsed).errnoValue);
  }
  sendAll(fd, reply, nextDeadline(), stop_);
  // The get text holds the keys.
  OPENSSL_cleanse(reply.data(), reply.size());
  close(fd);
}

}  // namespace wg
