// A small HTTP/1.1 server. Boost.Beast parses requests and serializes
// responses; Boost.Asio runs every connection on one I/O thread; this layer
// owns the time limits, the connection cap and the answers of its own (400,
// 404, 307, 431, and 500 for an answer whose field value holds a line break).
//
// Nothing on the I/O thread blocks. A route runs there and must answer at
// once, or hand the rest of its work to the server's small executor, or to
// a serial lane of the caller's, with Request::defer (work that waits on a
// lock or a program, or needs the body). Requests on one connection are
// served one after another: the next request is not read before the
// previous answer is written in full, and accepted sockets get small kernel
// buffers, so an answer nobody reads pins little.
//
// What the layer answers before any route runs:
// - a malformed request (line, header, framing): 400, connection closed;
// - a Transfer-Encoding whose last coding is not a single "chunked": 400,
//   connection closed (the body's end cannot be known);
// - an HTTP/1.1 request without exactly one valid Host header: 400, closed;
// - a path holding a byte outside RFC 3986's path characters ("\" among
//   them) or a broken %-escape: 400, closed;
// - a header block of more than headerBytesLimit bytes (request line and the
//   empty line included) or more than headerFieldLimit fields: 431, closed;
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
// - memory: the header limits above (trailer fields count toward the field
//   limit and are not kept), and received bytes that the parser cannot take
//   yet (a chunk extension or trailer that never ends) up to
//   unconsumedInputLimit, past which the connection is closed; and all
//   connections together hold at most inputBudget of such input beyond a
//   small buffer each: a header that finds no room left is refused with 431
//   as an oversized one is, a body or trailer closes the connection;
// - connections: at most maxConnections, closing ones included. A new one
//   still gets in: the connection that has waited longest on its client is
//   closed to make room (see ConnectionTable); while every connection is
//   carrying out a route, the newcomer waits in the listener's queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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

class Response;
class Request;
class Executor;

// A route answers through the response. It is called on the I/O thread and
// must not block; see Request::defer.
using Route = std::function<void(Response&, Request&)>;

class Request {
 public:
  Request(std::string method, std::string path, std::string host, std::vector<Header> headers);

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
  // Every value of the header `name`, in the order sent.
  std::vector<std::string_view> headerValues(std::string_view name) const;

  // Finishes the request off the loop: once the calling route returns, the
  // I/O thread reads up to `bodyBytes` of the body, then queues `work` on
  // `lane` (the server's own executor when none is given), where it runs
  // with the same response and request, and the answer is sent when it
  // returns. The body is read first so that no executor thread ever waits
  // on a client, and work is queued in the order its requests became
  // complete. When its turn comes, work whose client has closed or reset
  // the connection is dropped unrun and the connection closed; work that
  // has started always runs to its end. `lane` must outlive the serving.
  void defer(Route work, size_t bodyBytes = 0, Executor* lane = nullptr);
  // In deferred work: up to `limit` further bytes of the body read for it,
  // fewer only when the body ends first. A failure means the body could not
  // be read in full, or no body was asked for.
  Result<std::string> readBody(size_t limit);

  // For the server: the work handed over by defer(), if any (emptied), and
  // the body read for it.
  struct Deferred {
    Route work;
    size_t bodyBytes = 0;
    Executor* lane = nullptr;
  };
  Deferred takeDeferred() { return std::exchange(deferred_, {}); }
  void giveBody(Result<std::string> body) { body_ = std::move(body); }

 private:
  std::string method_, path_, host_;
  std::vector<Header> headers_;
  Deferred deferred_;
  std::optional<Result<std::string>> body_;  // none until the server reads one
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

// A route that hands all of `work` to `lane` (or the server's executor),
// once up to `bodyBytes` of the body have been read for it: for work that
// may wait. See Request::defer.
Route offLoop(Route work, size_t bodyBytes = 0, Executor* lane = nullptr);

// Exact paths to routes.
using Routes = std::map<std::string, Route, std::less<>>;

inline constexpr size_t headerBytesLimit = 64 * 1024;
inline constexpr size_t headerFieldLimit = 100;
inline constexpr size_t unconsumedInputLimit = 64 * 1024;

struct ServerSettings {
  std::chrono::milliseconds headerTimeout{5000};
  std::chrono::milliseconds idleTimeout{60000};
  std::chrono::milliseconds progressTimeout{30000};
  size_t maxConnections = 1024;
  // Threads that carry out deferred work. Work that waits on one lock gains
  // little from more; two let one piece of work go on beside another.
  size_t executorThreads = 2;
  // Bytes of unparsed input that all connections may hold together beyond
  // 2 KiB each: with the connections' own state, 1,024 clients that each
  // send most of a header keep the helper within 64 MiB.
  size_t inputBudget = 16 << 20;
};

// A listening TCP socket. Move-only; closes on destruction.
class Listener {
 public:
  // Opens a listener on `address`, "a.b.c.d:port" or "[ipv6]:port" (IPv6
  // only; port 0: the system picks one). The failure text names the address
  // and the system's reason; a failed system call's errno is its code().
  static Result<Listener> open(std::string_view address);

  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  ~Listener();

  uint16_t port() const;
  bool ipv6() const;
  int fd() const { return fd_; }
  const std::string& address() const { return address_; }
  // Makes a serve() on this listener end, now or as soon as it starts, with
  // the failure "accept tcp <address>: the listener was stopped". Safe from
  // any thread.
  void stop();

  // How serve() learns of stop(): it registers what ends it.
  struct StopSignal;
  const std::shared_ptr<StopSignal>& stopSignal() const { return stop_; }

 private:
  Listener(int fd, std::string address);
  int fd_ = -1;
  std::string address_;
  std::shared_ptr<StopSignal> stop_;
};

// Serves connections from `listeners` (at least one) until accepting on one
// of them fails in a way that does not pass, or stop() is called on one, and
// returns that failure. Connections from every listener share one table and
// one set of limits. Passing failures (out of descriptors or memory, an
// aborted connection) are retried after a pause of 5 ms that doubles each
// time up to 1 s. Before returning, closes every connection and waits for
// deferred work to finish.
Error serve(const std::vector<Listener*>& listeners, Routes routes, ServerSettings settings = {});
Error serve(Listener& listener, Routes routes, ServerSettings settings = {});

}  // namespace http
