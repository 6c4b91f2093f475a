// A small HTTP/1.1 server on plain POSIX sockets. Boost.Beast parses requests
// and serializes responses; this layer owns the threads, the time limits and
// the answers of its own (400, 404, 307, 431).
//
// Each connection is served on a thread of its own, so a route may block.
// Requests on one connection are served one after another.
//
// What the layer answers before any route runs:
// - a malformed request (line, header, framing): 400, connection closed;
// - a Transfer-Encoding whose last coding is not a single "chunked": 400,
//   connection closed (the body's end cannot be known);
// - an HTTP/1.1 request without exactly one valid Host header: 400;
// - a header block over headerBytesLimit or with more than headerFieldLimit
//   fields: 431, connection closed;
// - a path with doubled slashes or "." / ".." segments: 307 to the cleaned
//   path, query kept;
// - a path that is not in the route table (exact match): 404, plain text.
//
// Everything a client can make the layer hold is bounded:
// - time: a request header must be complete within headerTimeout (counted
//   from accept for the first request and from the first byte of each later
//   one; the connection is closed without an answer); a kept-alive connection
//   idle for idleTimeout is closed; a body read or an answer that makes no
//   progress for progressTimeout closes the connection;
// - memory: the header limits above, and received bytes that the parser
//   cannot take yet (a chunk extension or trailer that never ends) up to
//   unconsumedInputLimit, past which the connection is closed;
// - connections: at most maxConnections; see ConnectionTable for which one
//   makes room for a new one, and when a new one waits instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace http {

using Header = std::pair<std::string, std::string>;

// The first value of the field `name` in `fields`, matched without regard to
// letter case; empty when there is none.
const std::string& headerValue(const std::vector<Header>& fields, std::string_view name);

class Request {
 public:
  // Gives up to `limit` further bytes of the body: fewer only when the body
  // ends first. A failure means the body could not be read in full.
  using BodyReader = std::function<Result<std::string>(size_t limit)>;

  Request(std::string method, std::string path, std::string host, std::vector<Header> headers,
          BodyReader body);

  // The method as sent, letter case kept ("POST").
  const std::string& method() const { return method_; }
  // The target's path, without its query.
  const std::string& path() const { return path_; }
  // The authority of an absolute-form target, else the Host header's value;
  // empty for an HTTP/1.0 request without Host.
  const std::string& host() const { return host_; }
  // The first value of the header `name`, matched without regard to letter
  // case; empty when the header is absent.
  const std::string& header(std::string_view name) const { return headerValue(headers_, name); }
  Result<std::string> readBody(size_t limit) { return body_(limit); }

 private:
  std::string method_, path_, host_;
  std::vector<Header> headers_;
  BodyReader body_;
};

// The answer a route builds. The layer sends it when the route returns, with
// its length in a Content-Length header.
class Response {
 public:
  // Sets the header `name` to `value`, replacing any earlier value (names
  // match without regard to letter case). Ignored once the status is sent.
  void setHeader(std::string_view name, std::string value);
  // Fixes the status code. Only the first call counts.
  void sendStatus(int code);
  // Appends to the body; fixes the status at 200 if none was sent.
  void write(std::string_view bytes);

  int status() const { return status_; }  // 0 while none was sent
  const std::vector<Header>& headers() const { return headers_; }
  const std::string& body() const { return body_; }

 private:
  int status_ = 0;
  std::vector<Header> headers_;
  std::string body_;
};

// A route is called on the connection's thread; it answers through the response.
using Route = std::function<void(Response&, Request&)>;
// Exact paths to routes.
using Routes = std::map<std::string, Route, std::less<>>;

inline constexpr size_t headerBytesLimit = 64 * 1024;
inline constexpr size_t headerFieldLimit = 100;
inline constexpr size_t unconsumedInputLimit = 64 * 1024;

struct ServerSettings {
  std::chrono::milliseconds headerTimeout{5000};
  std::chrono::milliseconds idleTimeout{60000};
  std::chrono::milliseconds progressTimeout{30000};
  size_t maxConnections = 64;
  // How long a new connection is safe from being closed to make room.
  std::chrono::milliseconds newConnectionGrace{250};
};

// A listening TCP socket on an IPv4 address. Move-only; closes on destruction.
class Listener {
 public:
  // Opens a listener on `address`, "a.b.c.d:port" (port 0: the system picks
  // one). The failure text names the address and the system's reason.
  static Result<Listener> open(std::string_view address);

  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  ~Listener();

  uint16_t port() const;
  int fd() const { return fd_; }
  const std::string& address() const { return address_; }
  // Makes a serve() blocked on this listener return with a failure.
  void shutdown();

 private:
  Listener(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}
  int fd_ = -1;
  std::string address_;
};

// Serves connections from `listener` until accepting fails in a way that does
// not pass, and returns that failure. Passing failures (out of descriptors or
// memory, an aborted connection) are retried after a pause of 5 ms that
// doubles each time up to 1 s. Connection threads may outlive the call; they
// keep the routes alive.
Error serve(Listener& listener, Routes routes, ServerSettings settings = {});

}  // namespace http
