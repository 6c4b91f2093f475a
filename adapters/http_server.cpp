#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>

#include "adapters/http.hpp"
#include "adapters/http_connection.hpp"
#include "adapters/http_socket.hpp"
#include "common/system_error.hpp"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

// Routes wait on the daemon lock and on system programs, not on deep
// recursion: a small stack keeps many connections cheap.
constexpr size_t connectionStackSize = 256 * 1024;
constexpr std::chrono::milliseconds firstAcceptPause{5};
constexpr std::chrono::milliseconds longestAcceptPause{1000};

// What a connection thread needs; shared pieces live as long as any thread.
struct ConnectionStart {
  int fd;
  std::shared_ptr<const Routes> routes;
  std::shared_ptr<ConnectionTable> table;
  ServerSettings settings;
  Clock::time_point acceptedAt;
};

void* connectionThread(void* argument) {
  std::unique_ptr<ConnectionStart> start(static_cast<ConnectionStart*>(argument));
  serveConnection(start->fd, *start->routes, start->settings, start->acceptedAt, *start->table);
  return nullptr;
}

// The layer's own diagnostics go straight to standard error, one write each.
void diagnose(const std::string& message) {
  std::string line = "http: " + message + "\n";
  [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

// Serves `fd`, admitted to the table, on a detached thread of its own; takes
// it out and closes it when no thread starts.
void startConnection(ConnectionStart start) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, connectionStackSize);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  auto owned = std::make_unique<ConnectionStart>(std::move(start));
  pthread_t thread;
  int error = pthread_create(&thread, &attributes, connectionThread, owned.get());
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    diagnose("cannot start a connection thread: " + systemReason(error));
    owned->table->leave(owned->fd);
    close(owned->fd);
    return;
  }
  owned.release();  // the thread owns it now
}

}  // namespace

Result<Listener> Listener::open(std::string_view address) {
  Result<int> fd = openListenSocket(address);
  if (!fd.ok()) return fd.error();
  return Listener(*fd, std::string(address));
}

Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), address_(std::move(other.address_)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    address_ = std::move(other.address_);
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) close(fd_);
}

uint16_t Listener::port() const {
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &size) != 0) return 0;
  return ntohs(bound.sin_port);
}

void Listener::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

Error serve(Listener& listener, Routes routes, ServerSettings settings) {
  auto shared = std::make_shared<const Routes>(std::move(routes));
  auto table = std::make_shared<ConnectionTable>(settings.maxConnections, settings.newConnectionGrace);
  std::chrono::milliseconds pause{0};
  for (;;) {
    int fd = acceptConnection(listener.fd());
    if (fd < 0) {
      int error = errno;
      if (error == EINTR) continue;
      std::string reason = systemReason(error);
      if (!acceptFailurePasses(error)) return Error("accept tcp " + listener.address() + ": " + reason);
      pause = pause.count() == 0 ? firstAcceptPause : std::min(pause * 2, longestAcceptPause);
      diagnose("accept error: " + reason + "; retrying in " + std::to_string(pause.count()) + "ms");
      std::this_thread::sleep_for(pause);
      continue;
    }
    pause = std::chrono::milliseconds{0};
    table->admit(fd);
    startConnection({fd, shared, table, settings, Clock::now()});
  }
}

}  // namespace http
