// Test client that speaks raw HTTP/1.1 bytes over a connected socket, so tests
// control every byte sent and see every byte answered.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rawhttp {

using namespace std::chrono_literals;

struct Response {
  int status = 0;
  std::string head;  // status line and header fields, up to the empty line
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;

  // The first value of `name`, any letter case; "" when absent.
  std::string field(std::string_view name) const {
    for (const auto& [key, value] : fields) {
      if (key.size() == name.size() && strncasecmp(key.data(), name.data(), key.size()) == 0) return value;
    }
    return {};
  }
  bool has(std::string_view name) const {
    for (const auto& f : fields) {
      if (f.first.size() == name.size() && strncasecmp(f.first.data(), name.data(), name.size()) == 0) return true;
    }
    return false;
  }
};

// A TCP connection to 127.0.0.1:port in the caller's network namespace; -1 on failure.
inline int connectLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  Connection(Connection&& other) noexcept : fd_(std::exchange(other.fd_, -1)), in_(std::move(other.in_)) {}
  Connection(const Connection&) = delete;
  ~Connection() {
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // One response framed by Content-Length (no body bytes for the answer to a
  // HEAD request); nothing when the server closed or nothing complete came
  // within `timeout`.
  std::optional<Response> read(std::chrono::milliseconds timeout = 10s, bool answersHead = false) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    Response r;
    r.head = in_.substr(0, end + 2);
    in_.erase(0, end + 4);
    size_t lineEnd = r.head.find("\r\n");
    std::string statusLine = r.head.substr(0, lineEnd);
    if (statusLine.size() < 12) return std::nullopt;
    r.status = std::stoi(statusLine.substr(9, 3));
    for (size_t at = lineEnd + 2; at < r.head.size();) {
      size_t next = r.head.find("\r\n", at);
      std::string line = r.head.substr(at, next - at);
      size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.fields.emplace_back(line.substr(0, colon), value);
      at = next + 2;
    }
    size_t length = r.has("Content-Length") ? std::stoul(r.field("Content-Length")) : 0;
    if (r.status == 100 || answersHead) length = 0;
    while (in_.size() < length) {
      if (!fill(deadline)) return std::nullopt;
    }
    r.body = in_.substr(0, length);
    in_.erase(0, length);
    return r;
  }

  // Sends `request` and reads one response.
  std::optional<Response> exchange(std::string_view request, std::chrono::milliseconds timeout = 10s) {
    if (!send(request)) return std::nullopt;
    return read(timeout);
  }

  // Whether the server closed the connection within `timeout` (any bytes it
  // sent first are kept for read()).
  bool closedWithin(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline)) {}
    return closed_;
  }

 private:
  // Reads more bytes; false on close, failure or deadline.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    in_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string in_;
  bool closed_ = false;
};

}  // namespace rawhttp
