#include "adapters/http_connection.hpp"

#include <unistd.h>

#include <limits>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

#include "adapters/http_socket.hpp"
#include "adapters/http_target.hpp"

namespace http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

// A body the route left unread is read and dropped up to this much, so the
// connection can carry the next request; beyond it the connection closes.
constexpr size_t drainLimit = 256 * 1024;

// Collects the request line, the header fields in order and the body bytes.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  std::string method, target;
  int version = 0;
  std::vector<Header> fields;
  std::string body;  // parsed body bytes not yet handed to the route

 private:
  void on_request_impl(bhttp::verb, beast::string_view methodText, beast::string_view targetText,
                       int versionNumber, beast::error_code&) override {
    method = std::string(methodText);
    target = std::string(targetText);
    version = versionNumber;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    if (fields.size() == headerFieldLimit) {
      ec = bhttp::error::header_limit;
      return;
    }
    fields.emplace_back(std::string(name), std::string(value));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  size_t on_body_impl(beast::string_view data, beast::error_code&) override {
    body.append(data.data(), data.size());
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, beast::error_code&) override {
    body.append(data.data(), data.size());
    return data.size();
  }
  void on_finish_impl(beast::error_code&) override {}
};

// The state of one request and its answer.
struct Exchange {
  RequestParser parser;
  bool head = false;            // HEAD: the answer carries no body bytes
  bool expectContinue = false;  // the client waits for "100 Continue" before the body
  bool continueSent = false;
  bool bodyFailed = false;      // the body broke off or was malformed
};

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

class Connection {
 public:
  Connection(int fd, const Routes& routes, ServerSettings settings, ConnectionTable& table)
      : fd_(fd), routes_(routes), settings_(settings), table_(table) {}

  void run(Clock::time_point acceptedAt) {
    Deadline deadline = acceptedAt + settings_.headerTimeout;
    while (serveRequest(deadline)) {
      table_.awaitClient(fd_);
      // The next request's header deadline starts with its first byte.
      if (in_.empty() && readSome(fd_, in_, Clock::now() + settings_.idleTimeout) != ReadOutcome::data) {
        return;
      }
      deadline = Clock::now() + settings_.headerTimeout;
    }
  }

 private:
  // Serves one request; false when the connection must close.
  bool serveRequest(Deadline headerDeadline) {
    Exchange exchange;
    exchange.parser.header_limit(static_cast<std::uint32_t>(headerBytesLimit));
    // Routes bound what they read. (Boost 1.74 mistakes boost::none for a
    // limit of zero when a Content-Length is given, so the limit is the largest value.)
    exchange.parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    if (!readHeader(exchange.parser, headerDeadline)) return false;
    if (!table_.beginWork(fd_)) return false;

    const RequestParser& parsed = exchange.parser;  // HTTP/1.0 or HTTP/1.1: Beast refuses others
    int hosts = countFields(parsed.fields, "Host");
    std::string host = headerValue(parsed.fields, "Host");
    auto target = parseTarget(parsed.target);
    if (!target || hosts > 1 || (hosts == 0 && parsed.version >= 11) || !validHost(host) ||
        !validHost(target->authority) || unframedTransferEncoding(parsed)) {
      return send(layerAnswer(400, "400 Bad Request"), exchange, false);
    }
    if (!target->authority.empty()) host = target->authority;
    exchange.head = parsed.method == "HEAD";
    exchange.expectContinue =
        parsed.version >= 11 && equalsIgnoringCase(headerValue(parsed.fields, "Expect"), "100-continue");
    exchange.parser.eager(true);

    Response response;
    std::string clean = cleanPath(target->path);
    auto route = routes_.find(target->path);
    if (clean != target->path) {
      response = redirect(target->query.empty() ? clean : clean + "?" + target->query);
    } else if (route == routes_.end()) {
      response = layerAnswer(404, "404 page not found\n");
    } else {
      Request request(parsed.method, target->path, host, parsed.fields,
                      [this, &exchange](size_t limit) { return readBody(exchange, limit); });
      route->second(response, request);
    }
    return send(response, exchange, exchange.parser.keep_alive() && finishBody(exchange));
  }

  // Reads until the parser holds a whole header. Answers a malformed or
  // oversized header itself; false when the connection must close.
  bool readHeader(RequestParser& parser, Deadline deadline) {
    for (;;) {
      if (!in_.empty()) {
        beast::error_code ec;
        size_t used = parser.put(boost::asio::buffer(in_.data(), in_.size()), ec);
        in_.erase(0, used);
        if (!ec && parser.is_header_done()) return true;
        if (ec == bhttp::error::header_limit) {
          Exchange refused;
          return send(layerAnswer(431, "431 Request Header Fields Too Large"), refused, false);
        }
        if (ec && ec != bhttp::error::need_more) {
          Exchange refused;
          return send(layerAnswer(400, "400 Bad Request"), refused, false);
        }
        if (used > 0) continue;
      }
      if (readSome(fd_, in_, deadline) != ReadOutcome::data) return false;
    }
  }

  // The route's body reader. While it waits for body bytes the connection
  // waits on its client, and may be closed to make room for another.
  Result<std::string> readBody(Exchange& exchange, size_t limit) {
    table_.awaitClient(fd_);
    Result<std::string> body = readBodyWaiting(exchange, limit);
    if (!table_.beginWork(fd_)) exchange.bodyFailed = true;
    if (exchange.bodyFailed) return Error("the request body broke off or is malformed");
    return body;
  }

  Result<std::string> readBodyWaiting(Exchange& exchange, size_t limit) {
    if (exchange.expectContinue && !exchange.continueSent && !exchange.parser.is_done()) {
      exchange.continueSent = true;
      if (!sendAll(fd_, "HTTP/1.1 100 Continue\r\n\r\n", settings_.progressTimeout)) {
        exchange.bodyFailed = true;
      }
    }
    std::string out;
    for (;;) {
      std::string& pending = exchange.parser.body;
      size_t take = std::min(limit - out.size(), pending.size());
      out.append(pending, 0, take);
      pending.erase(0, take);
      if (out.size() == limit || exchange.parser.is_done()) return out;
      if (exchange.bodyFailed || !feedBody(exchange)) {
        exchange.bodyFailed = true;
        return out;
      }
    }
  }

  // Gives the parser more of the body; false when the body cannot go on: it
  // is malformed, the client left or sent nothing for progressTimeout, or
  // what the parser cannot take yet has grown past unconsumedInputLimit.
  bool feedBody(Exchange& exchange) {
    if (!in_.empty()) {
      beast::error_code ec;
      size_t used = exchange.parser.put(boost::asio::buffer(in_.data(), in_.size()), ec);
      in_.erase(0, used);
      if (ec && ec != bhttp::error::need_more) return false;
      if (used > 0) return true;
      if (in_.size() >= unconsumedInputLimit) return false;
    }
    return readSome(fd_, in_, Clock::now() + settings_.progressTimeout) == ReadOutcome::data;
  }

  // Reads and drops what the route left of the body; false when the
  // connection cannot carry another request.
  bool finishBody(Exchange& exchange) {
    if (exchange.parser.is_done()) return true;
    if (exchange.bodyFailed || (exchange.expectContinue && !exchange.continueSent)) return false;
    // The request's fields are of no more use; a slow body must not pin them.
    std::vector<Header>().swap(exchange.parser.fields);
    std::string().swap(exchange.parser.target);
    auto remaining = exchange.parser.content_length_remaining();
    if (remaining && *remaining > drainLimit) return false;
    size_t drained = 0;
    table_.awaitClient(fd_);
    while (!exchange.parser.is_done()) {
      drained += exchange.parser.body.size();
      exchange.parser.body.clear();
      if (drained > drainLimit || !feedBody(exchange)) return false;
    }
    return table_.beginWork(fd_);
  }

  // Sends the answer; false when the connection must close.
  bool send(const Response& response, const Exchange& exchange, bool keepAlive) {
    bhttp::response<bhttp::string_body> message;
    message.version(11);
    message.result(static_cast<unsigned>(response.status() != 0 ? response.status() : 200));
    for (const auto& [name, value] : response.headers()) message.set(name, value);
    if (!keepAlive) message.set(bhttp::field::connection, "close");
    else if (exchange.parser.version == 10) message.set(bhttp::field::connection, "keep-alive");
    message.content_length(response.body().size());
    if (!exchange.head) message.body() = response.body();

    std::string wire;
    bhttp::response_serializer<bhttp::string_body> serializer(message);
    beast::error_code ec;
    do {
      serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
        for (auto buffer : beast::buffers_range_ref(buffers)) {
          wire.append(static_cast<const char*>(buffer.data()), buffer.size());
        }
        serializer.consume(beast::buffer_bytes(buffers));
      });
    } while (!ec && !serializer.is_done());
    return !ec && sendAll(fd_, wire, settings_.progressTimeout) && keepAlive;
  }

  int fd_;
  const Routes& routes_;
  ServerSettings settings_;
  ConnectionTable& table_;
  std::string in_;  // received bytes the parser has not taken yet
};

}  // namespace

void serveConnection(int fd, const Routes& routes, ServerSettings settings,
                     Clock::time_point acceptedAt, ConnectionTable& table) {
  try {
    Connection(fd, routes, settings, table).run(acceptedAt);
  } catch (...) {
    // Beast and the allocator may throw; the connection just ends.
  }
  table.leave(fd);
  closeLingering(fd, std::chrono::seconds(1), 4 << 20);
}

}  // namespace http
