// A connection runs as a chain of handlers on the I/O thread:
//
//   read header -> route (on the loop) -> [read the body it asked for ->
//   its deferred work on the executor] -> drain the body left unread ->
//   write the answer -> read the next header, or linger and close.
//
// Nothing is read while an answer is being written, so a client that sends
// requests without reading the answers stalls on its own side. One timer per
// connection enforces whichever time limit applies to what it waits for.
#include "http/connection.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>

#include "http/input_buffer.hpp"
#include "http/request_parser.hpp"
#include "http/socket.hpp"
#include "http/target.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

// A body the route left unread is read and dropped up to this much, so the
// connection can carry the next request; beyond it the connection closes.
constexpr size_t drainLimit = 256 * 1024;
// After its last answer a connection reads and drops what the client still
// sends (a request refused part-way) for this long or this much before it
// closes: closing with unread input would reset the connection and could
// destroy the answer before the client reads it.
constexpr std::chrono::seconds lingerTime{1};
constexpr size_t lingerBytes = 4 << 20;
// A connection's own input buffer, and the size reads start at, so an idle
// connection holds little; the buffer doubles while a large request comes
// in, drawing on the server's budget (see InputBuffer).
constexpr size_t firstReadBytes = 2048;
// The input buffer's bound: a whole header block fits, and so does a chunk
// extension or trailer the parser must see whole.
constexpr size_t inputLimit = std::max(headerBytesLimit, unconsumedInputLimit);
constexpr Clock::time_point never = Clock::time_point::max();

Response layerAnswer(int status, std::string text) {
  Response response;
  response.setHeader("Content-Type", "text/plain; charset=utf-8");
  response.setHeader("X-Content-Type-Options", "nosniff");
  response.sendStatus(status);
  response.write(text);
  return response;
}

Response redirect(std::string location) {
  Response response;
  response.setHeader("Location", std::move(location));
  response.sendStatus(307);
  return response;
}

int countFields(const std::vector<Header>& fields, std::string_view name) {
  int n = 0;
  for (const auto& field : fields) n += equalsIgnoringCase(field.first, name);
  return n;
}

// A Transfer-Encoding whose codings do not end in exactly one "chunked" leaves
// the body's end unknown: the parser would take the body for the next request.
bool unframedTransferEncoding(const RequestParser& parsed) {
  return countFields(parsed.fields, "Transfer-Encoding") > 0 && !parsed.chunked();
}

// Whether a field value would end its line early: a CR or LF in it would
// let whatever follows pass for fields or an answer of its own.
bool breaksLine(std::string_view value) { return value.find_first_of("\r\n") != std::string_view::npos; }

// The answer as bytes on the wire: the status line, the route's fields in
// order, Connection where the version's default does not hold, the length
// and the body. Written here rather than by Beast's serializer, whose
// buffer-sequence walk cost more than the rest of a /status answer; the
// layer owns the framing fields, so a route's own are left out. An answer
// with a field value that breaks its line goes out as a plain 500 instead.
std::string serialize(const Response& response, int requestVersion, bool head, bool keepAlive) {
  for (const auto& field : response.headers()) {
    if (breaksLine(field.second)) {
      return serialize(layerAnswer(500, "500 Internal Server Error"), requestVersion, head, keepAlive);
    }
  }
  unsigned status = static_cast<unsigned>(response.status() != 0 ? response.status() : 200);
  const std::string& body = response.body();
  std::string wire;
  wire.reserve(256 + (head ? 0 : body.size()));
  auto field = [&wire](std::string_view name, std::string_view value) {
    wire.append(name).append(": ").append(value).append("\r\n");
  };
  wire.append("HTTP/1.1 ").append(std::to_string(status)).append(" ");
  wire.append(bhttp::obsolete_reason(bhttp::int_to_status(status))).append("\r\n");
  for (const auto& [name, value] : response.headers()) {
    if (!equalsIgnoringCase(name, "Connection") && !equalsIgnoringCase(name, "Content-Length") &&
        !equalsIgnoringCase(name, "Transfer-Encoding")) {
      field(name, value);
    }
  }
  if (!keepAlive) field("Connection", "close");
  else if (requestVersion == 10) field("Connection", "keep-alive");
  field("Content-Length", std::to_string(body.size()));
  wire.append("\r\n");
  if (!head) wire.append(body);
  return wire;
}

// The state of one request and its answer.
struct Exchange {
  RequestParser parser;
  std::optional<Request> request;
  Response response;
  bool head = false;            // HEAD: the answer carries no body bytes
  bool expectContinue = false;  // the client waits for "100 Continue" before the body
  bool continueSent = false;
  bool bodyFailed = false;      // the body broke off, was malformed or stalled
  size_t headerBytes = 0;       // of the header block, taken by the parser so far
  std::string bodyOut;          // body bytes gathered for the route's current read
};

using BodyDone = std::function<void(Result<std::string>)>;

class Connection final : public std::enable_shared_from_this<Connection>, public ConnectionTable::Member {
 public:
  Connection(const ServerContext& context, tcp::socket socket)
      : context_(context), socket_(std::move(socket)), timer_(context.io),
        in_(context.inputBudget, firstReadBytes, inputLimit) {}
  ~Connection() { context_.table.leave(*this); }

  void start() {
    setExpiry(Clock::now() + settings().headerTimeout);
    readHeader();
  }

  void evict() override { close(); }

 private:
  const ServerSettings& settings() const { return context_.settings; }
  ConnectionTable& table() { return context_.table; }

  // --- reading ---

  // Reads more input into `room`, prepared by the input buffer, then calls
  // `next` with whether any came.
  template <class Next>
  void receive(asio::mutable_buffer room, Next next) {
    socket_.async_read_some(room,
                            [self = shared_from_this(), next = std::move(next)](beast::error_code ec, size_t n) mutable {
                              if (!ec) self->in_.commit(n);
                              next(!ec && !self->closed_);
                            });
  }

  void readHeader() {
    if (!exchange_) {
      exchange_ = std::make_unique<Exchange>();
      exchange_->parser.header_limit(static_cast<std::uint32_t>(headerBytesLimit));
      // Routes bound what they read. (Boost 1.74 mistakes boost::none for a
      // limit of zero when a Content-Length is given, so the limit is the largest value.)
      exchange_->parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    }
    Exchange& exchange = *exchange_;
    while (in_.size() > 0) {
      // The parser sees no byte past the limit. (Given a whole header
      // block, Beast would take one somewhat over its own limit.)
      size_t allowed = headerBytesLimit - exchange.headerBytes;
      size_t offered = std::min(in_.size(), allowed);
      beast::error_code ec;
      size_t used = exchange.parser.put(asio::buffer(in_.data().data(), offered), ec);
      in_.consume(used);
      exchange.headerBytes += used;
      if (!ec && exchange.parser.is_header_done()) return onHeader();
      if (ec == bhttp::error::header_limit || (used == 0 && offered == allowed)) {
        return refuse(431, "431 Request Header Fields Too Large");
      }
      if (ec && ec != bhttp::error::need_more) return refuse(400, "400 Bad Request");
      if (used == 0) break;
    }
    // A header the server has no more room for, with many others held, is
    // refused as one over the limit would be.
    auto room = in_.prepare();
    if (!room) return refuse(431, "431 Request Header Fields Too Large");
    receive(*room, [self = shared_from_this()](bool ok) {
      if (!ok) return self->close();
      if (self->awaitingFirstByte_) {
        // The next request's header limit starts with its first byte.
        self->awaitingFirstByte_ = false;
        self->setExpiry(Clock::now() + self->settings().headerTimeout);
      }
      self->readHeader();
    });
  }

  // Gives the parser more of the body, then calls `next` with whether the
  // body can go on: false when it is malformed, the client left or sent
  // nothing for progressTimeout, or what the parser cannot take yet fills
  // the input buffer, or the server's budget has no room for it to grow.
  template <class Next>
  void feedBody(Next next) {
    if (in_.size() > 0) {
      beast::error_code ec;
      size_t used = exchange_->parser.put(in_.data(), ec);
      in_.consume(used);
      if (ec && ec != bhttp::error::need_more) return next(false);
      if (used > 0) return next(true);
    }
    auto room = in_.prepare();
    if (!room) return next(false);
    table().awaitClient(*this);
    readingBody_ = true;
    setExpiry(Clock::now() + settings().progressTimeout);
    receive(*room, [self = shared_from_this(), next = std::move(next)](bool ok) mutable {
      self->readingBody_ = false;
      self->table().beginWork(*self);
      self->setExpiry(never);
      next(ok);
    });
  }

  // --- the request ---

  void onHeader() {
    table().beginWork(*this);
    setExpiry(never);
    // A large header grew the input buffer; its bytes are parsed now, so the
    // buffer goes back to the size the next read needs.
    if (in_.capacity() > firstReadBytes) in_.shrink();
    Exchange& exchange = *exchange_;
    const RequestParser& parsed = exchange.parser;  // HTTP/1.0 or HTTP/1.1: Beast refuses others
    int hosts = countFields(parsed.fields, "Host");
    std::string host = headerValue(parsed.fields, "Host");
    auto target = parseTarget(parsed.target);
    if (!target || hosts > 1 || (hosts == 0 && parsed.version >= 11) || !validHost(host) ||
        !validHost(target->authority) || !validPath(target->path) || unframedTransferEncoding(parsed)) {
      return refuse(400, "400 Bad Request");
    }
    if (!target->authority.empty()) host = target->authority;
    exchange.head = parsed.method == "HEAD";
    exchange.expectContinue =
        parsed.version >= 11 && equalsIgnoringCase(headerValue(parsed.fields, "Expect"), "100-continue");
    exchange.parser.eager(true);

    std::string clean = cleanPath(target->path);
    auto route = context_.routes.find(target->path);
    if (clean != target->path) {
      exchange.response = redirect(target->query.empty() ? clean : clean + "?" + target->query);
    } else if (route == context_.routes.end()) {
      exchange.response = layerAnswer(404, "404 page not found\n");
    } else {
      exchange.request.emplace(parsed.method, target->path, host, std::move(exchange.parser.fields));
      if (!runRoute(route->second)) return;
    }
    finishBody();
  }

  // Runs `route` on the loop; false when the rest happens later (after the
  // body is read, or on the executor) or the connection closed.
  bool runRoute(const Route& route) {
    Exchange& exchange = *exchange_;
    try {
      route(exchange.response, *exchange.request);
    } catch (...) {
      close();
      return false;
    }
    Request::Deferred deferred = exchange.request->takeDeferred();
    if (!deferred.work) return true;
    Executor& lane = deferred.lane != nullptr ? *deferred.lane : context_.executor;
    if (deferred.bodyBytes == 0) {
      runDeferred(lane, std::move(deferred.work));
      return false;
    }
    fillBody(deferred.bodyBytes,
             [self = shared_from_this(), &lane, work = std::move(deferred.work)](Result<std::string> body) {
               if (self->closed_) return;
               self->exchange_->request->giveBody(std::move(body));
               self->runDeferred(lane, work);
             });
    return false;
  }

  // Queues `work` on `lane`. While it is queued or running the socket stays
  // open (see close), so the lane may look at it: a client that has left by
  // the time the work's turn comes gets none.
  void runDeferred(Executor& lane, Route work) {
    // The loop keeps running until the work is done and its answer is back.
    auto busy = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(
        context_.io.get_executor());
    deferredPending_ = true;
    lane.post([self = shared_from_this(), work = std::move(work), busy, fd = socket_.native_handle()]() mutable {
      Exchange& deferred = *self->exchange_;
      bool done = !peerLeft(fd);
      try {
        if (done) work(deferred.response, *deferred.request);
      } catch (...) {
        done = false;
      }
      // The connection goes back whole: were the executor's thread to drop
      // the last reference, the connection would end off the loop.
      asio::io_context& io = self->context_.io;
      asio::post(io, [self = std::move(self), done, busy = std::move(busy)] {
        self->deferredPending_ = false;
        if (self->closed_) return self->closeSocket();
        if (!done) return self->close();
        self->finishBody();
      });
    });
  }

  // Gathers up to `limit` body bytes on the loop, then calls `done` with them.
  void fillBody(size_t limit, BodyDone done) {
    Exchange& exchange = *exchange_;
    if (closed_ || exchange.bodyFailed) {
      exchange.bodyFailed = true;
      return done(Error("the request body broke off or is malformed"));
    }
    if (exchange.expectContinue && !exchange.continueSent && !exchange.parser.is_done()) {
      exchange.continueSent = true;
      return sendInterim(limit, std::move(done));
    }
    std::string& pending = exchange.parser.body;
    size_t take = std::min(limit - exchange.bodyOut.size(), pending.size());
    exchange.bodyOut.append(pending, 0, take);
    pending.erase(0, take);
    if (exchange.bodyOut.size() == limit || exchange.parser.is_done()) {
      return done(std::exchange(exchange.bodyOut, {}));
    }
    feedBody([self = shared_from_this(), limit, done = std::move(done)](bool ok) mutable {
      if (!ok) self->exchange_->bodyFailed = true;
      self->fillBody(limit, std::move(done));
    });
  }

  // "100 Continue", then the body.
  void sendInterim(size_t limit, BodyDone done) {
    static const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    setExpiry(Clock::now() + settings().progressTimeout);
    asio::async_write(socket_, asio::buffer(interim),
                      [self = shared_from_this(), limit, done = std::move(done)](beast::error_code ec, size_t) mutable {
                        self->setExpiry(never);
                        if (ec) self->exchange_->bodyFailed = true;
                        self->fillBody(limit, std::move(done));
                      });
  }

  // Reads and drops what the route left of the body, then answers; the
  // connection goes on only when the whole body was read.
  void finishBody() {
    Exchange& exchange = *exchange_;
    bool keepAlive = exchange.parser.keep_alive();
    if (exchange.parser.is_done()) return send(keepAlive);
    if (!keepAlive || exchange.bodyFailed || (exchange.expectContinue && !exchange.continueSent)) {
      return send(false);
    }
    // The request's fields are of no more use; a slow body must not pin them.
    exchange.request.reset();
    std::vector<Header>().swap(exchange.parser.fields);
    std::string().swap(exchange.parser.target);
    auto remaining = exchange.parser.content_length_remaining();
    if (remaining && *remaining > drainLimit) return send(false);
    drain(0);
  }

  void drain(size_t drained) {
    RequestParser& parser = exchange_->parser;
    drained += parser.body.size();
    parser.body.clear();
    if (parser.is_done()) return send(true);
    if (drained > drainLimit) return send(false);
    feedBody([self = shared_from_this(), drained](bool ok) {
      if (self->closed_) return;
      if (!ok) return self->send(false);
      self->drain(drained);
    });
  }

  // --- the answer ---

  void refuse(int status, std::string text) {
    table().beginWork(*this);
    exchange_->response = layerAnswer(status, std::move(text));
    exchange_->head = false;
    send(false);
  }

  void send(bool keepAlive) {
    Exchange& exchange = *exchange_;
    out_ = serialize(exchange.response, exchange.parser.version, exchange.head, keepAlive);
    exchange_.reset();
    written_ = 0;
    table().awaitClient(*this);
    setExpiry(Clock::now() + settings().progressTimeout);
    writeSome(keepAlive);
  }

  void writeSome(bool keepAlive) {
    socket_.async_write_some(asio::buffer(out_.data() + written_, out_.size() - written_),
                             [self = shared_from_this(), keepAlive](beast::error_code ec, size_t n) {
                               if (ec || self->closed_) return self->close();
                               self->written_ += n;
                               if (self->written_ == self->out_.size()) return self->afterAnswer(keepAlive);
                               self->setExpiry(Clock::now() + self->settings().progressTimeout);
                               self->writeSome(keepAlive);
                             });
  }

  void afterAnswer(bool keepAlive) {
    std::string().swap(out_);
    if (!keepAlive) return linger();
    if (in_.size() > 0) {
      setExpiry(Clock::now() + settings().headerTimeout);
    } else {
      in_.shrink();
      awaitingFirstByte_ = true;
      setExpiry(Clock::now() + settings().idleTimeout);
    }
    readHeader();
  }

  // --- the end ---

  void linger() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    setExpiry(Clock::now() + lingerTime);
    dropUnread(0);
  }

  void dropUnread(size_t dropped) {
    dropped += in_.size();
    in_.consume(in_.size());
    if (dropped >= lingerBytes) return close();
    auto room = in_.prepare();
    if (!room) return close();
    receive(*room, [self = shared_from_this(), dropped](bool ok) {
      if (!ok) return self->close();
      self->dropUnread(dropped);
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    table().leave(*this);
    timer_.cancel();
    // Deferred work may be looking at the descriptor: it is closed when the
    // work comes back, never reused under it.
    if (!deferredPending_) closeSocket();
  }

  void closeSocket() {
    beast::error_code ignored;
    socket_.close(ignored);
  }

  // --- time ---

  // The time limit from now on; `never` while a route runs.
  void setExpiry(Clock::time_point at) {
    expiry_ = at;
    if (at >= armedFor_ || closed_) return;
    armedFor_ = at;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) { self->onTimer(ec); });
  }

  void onTimer(beast::error_code ec) {
    if (ec == asio::error::operation_aborted || closed_) return;  // re-armed earlier, or closed
    armedFor_ = never;
    if (Clock::now() < expiry_) return setExpiry(expiry_);
    // A stalled body fails the read and the route still answers; any other
    // wait ends the connection without an answer.
    if (readingBody_) {
      beast::error_code ignored;
      socket_.cancel(ignored);
      return;
    }
    close();
  }

  const ServerContext& context_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  Clock::time_point expiry_ = never;
  Clock::time_point armedFor_ = never;  // when the pending timer wait ends
  InputBuffer in_;                      // received bytes the parser has not taken yet
  std::unique_ptr<Exchange> exchange_;  // while a request is being served
  std::string out_;                     // the answer being written
  size_t written_ = 0;
  bool awaitingFirstByte_ = false;
  bool readingBody_ = false;
  bool deferredPending_ = false;  // work queued or running off the loop
  bool closed_ = false;
};

}  // namespace

void startConnection(const ServerContext& context, tcp::socket socket) {
  auto connection = std::make_shared<Connection>(context, std::move(socket));
  context.table.join(*connection);
  connection->start();
}

}  // namespace http
