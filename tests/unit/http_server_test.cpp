#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "http/executor.hpp"
#include "http/server.hpp"
#include "tests/support/raw_http.hpp"

using namespace std::chrono_literals;

namespace {

constexpr size_t kEchoLimit = 16;
// Far enough apart that a connection closed by the wrong limit is caught:
// each closing is expected within kSlack of its own limit.
constexpr auto kHeaderTimeout = 300ms;
constexpr auto kProgressTimeout = 1000ms;
constexpr auto kIdleTimeout = 2000ms;
constexpr auto kSlack = 500ms;

// A server on an ephemeral loopback port with these routes: /echo answers
// with what it saw of the request (at most kEchoLimit body bytes), /quiet
// answers on the I/O thread without reading anything, and /block waits
// (without reading) until the test opens the gate. /echo and /block run
// deferred, as work that needs the body or may block must. /lane runs on a
// serial lane of the test's, noting its X-Id, and /crlf tries to answer
// with a field value that holds a line break.
class HttpServer : public ::testing::Test {
 protected:
  void SetUp() override { start({kHeaderTimeout, kIdleTimeout, kProgressTimeout}); }

  void start(http::ServerSettings settings) {
    auto opened = http::Listener::open("127.0.0.1:0");
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    listener_.emplace(std::move(*opened));
    http::Routes routes;
    http::Route echo = [](http::Response& response, http::Request& request) {
      auto body = request.readBody(kEchoLimit);
      response.setHeader("X-Method", request.method());
      response.setHeader("X-Path", request.path());
      response.setHeader("X-Host", request.host());
      response.setHeader("X-Token", request.header("x-velmo-helper-token"));
      response.sendStatus(body.ok() ? 200 : 400);
      response.write(body.ok() ? *body : "broken body");
    };
    routes["/echo"] = http::offLoop(echo, kEchoLimit);
    routes["/quiet"] = [](http::Response& response, http::Request&) { response.write("quiet"); };
    routes["/block"] = http::offLoop([this](http::Response& response, http::Request&) {
      waitAtGate();
      response.write("unblocked");
    });
    routes["/lane"] = http::offLoop(
        [this](http::Response& response, http::Request& request) {
          std::lock_guard<std::mutex> hold(gateMu_);
          ranInLane_.push_back(request.header("X-Id"));
          response.write(request.header("X-Id"));
        },
        0, &lane_);
    routes["/crlf"] = [](http::Response& response, http::Request&) {
      response.setHeader("X-Note", "a\r\nSet-Cookie: b");
      response.write("crlf");
    };
    serving_ = std::thread([this, routes, settings] { served_ = http::serve(*listener_, routes, settings); });
  }

  void TearDown() override {
    openGate();
    listener_->stop();
    serving_.join();
  }

  void waitAtGate() {
    std::unique_lock<std::mutex> hold(gateMu_);
    ++blocked_;
    gateChanged_.notify_all();
    gateChanged_.wait_for(hold, 20s, [this] { return gateOpen_; });
  }

  // Waits until `n` requests are inside /block.
  bool blockedReach(int n) {
    std::unique_lock<std::mutex> hold(gateMu_);
    return gateChanged_.wait_for(hold, 10s, [&] { return blocked_ >= n; });
  }
  void openGate() {
    std::lock_guard<std::mutex> hold(gateMu_);
    gateOpen_ = true;
    gateChanged_.notify_all();
  }

  rawhttp::Connection connect() { return rawhttp::Connection(rawhttp::connectLoopback(listener_->port())); }

  std::optional<rawhttp::Response> once(const std::string& request) { return connect().exchange(request); }

  http::Executor lane_{1};
  std::vector<std::string> ranInLane_;  // guarded by gateMu_
  std::optional<http::Listener> listener_;
  std::thread serving_;
  Error served_;
  std::mutex gateMu_;
  std::condition_variable gateChanged_;
  int blocked_ = 0;
  bool gateOpen_ = false;
};

// The same server with room for three connections, and as many threads to
// block in /block.
class CappedHttpServer : public HttpServer {
 protected:
  void SetUp() override { start({kHeaderTimeout, kIdleTimeout, kProgressTimeout, 3, 3}); }
};

// The same server with 16 KiB of input budget for all its connections, and
// headers given time enough to be held while others come.
class BudgetedHttpServer : public HttpServer {
 protected:
  void SetUp() override { start({kIdleTimeout, kIdleTimeout, kProgressTimeout, 1024, 2, 16 * 1024}); }
};

std::string repeated(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

const std::string kQuiet = "GET /quiet HTTP/1.1\r\nHost: h\r\n\r\n";

}  // namespace

TEST_F(HttpServer, RoutesExactPathsRedirectsUncleanOnesAndRefusesBadBytes) {
  struct Case { std::string target; int status; std::string location; } cases[] = {
      {"/quiet", 200, ""},
      {"/quiet?x=1", 200, ""},
      {"/quiet/", 404, ""},
      {"/Quiet", 404, ""},
      {"/", 404, ""},
      {"/quiet/more", 404, ""},
      {"//quiet", 307, "/quiet"},
      {"/./quiet", 307, "/quiet"},
      {"/a/../quiet?x=1&y", 307, "/quiet?x=1&y"},
      {"/quiet/.", 307, "/quiet"},
      {"/x//", 307, "/x/"},
      {"/..", 307, "/"},
      {"//nowhere", 307, "/nowhere"},
      {"/%71uiet", 404, ""},
      {"/a:b@c!$&'()*+,;=-._~", 404, ""},
      // Refused, not redirected: browsers read "\\" as "/" and would leave the machine.
      {"//\\evil.example", 400, ""},
      {"/quiet\\", 400, ""},
      {"/%zzquiet", 400, ""},
      {"/quiet%4", 400, ""},
      {"/quiet\"", 400, ""},
      {"/{quiet}", 400, ""},
      {"/quiet|", 400, ""},
      {"/caf\xc3\xa9", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = once("GET " + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target;
    EXPECT_EQ(r->field("Location"), c.location) << c.target;
    if (c.status == 404) {
      EXPECT_EQ(r->body, "404 page not found\n");
      EXPECT_EQ(r->field("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(HttpServer, AppliesTheHostRules) {
  struct Case { std::string request; int status; std::string host; } cases[] = {
      {"GET /echo HTTP/1.1\r\nHost: 127.0.0.1:51829\r\n\r\n", 200, "127.0.0.1:51829"},
      {"GET /echo HTTP/1.1\r\nHost:\r\n\r\n", 200, ""},
      {"GET /echo HTTP/1.0\r\n\r\n", 200, ""},
      {"GET http://localhost:51829/echo HTTP/1.1\r\nHost: other\r\n\r\n", 200, "localhost:51829"},
      {"GET /echo HTTP/1.1\r\n\r\n", 400, ""},
      {"GET /echo HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", 400, ""},
      {"GET /echo HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400, ""},
      {"GET /echo HTTP/1.1\r\nHost: a/b\r\n\r\n", 400, ""},
      {"GET /quiet HTTP/1.1\r\nHost: a\"b\r\n\r\n", 400, ""},
  };
  for (const auto& c : cases) {
    auto connection = connect();
    auto r = connection.exchange(c.request);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->status, c.status) << c.request;
    if (c.status == 200) {
      EXPECT_EQ(r->field("X-Host"), c.host) << c.request;
    } else {
      EXPECT_TRUE(connection.closedWithin(2s)) << c.request;
    }
  }
}

TEST_F(HttpServer, RefusesMalformedAndOversizedRequestsAndCloses) {
  struct Case { std::string request; int status; } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /echo\r\nHost: h\r\n\r\n", 400},
      {"GET * HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"GET /echo HTTP/1.1\r\nHost: h\r\nno colon here\r\n\r\n", 400},
      {"POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n", 400},
      {"GET /echo HTTP/2.0\r\nHost: h\r\n\r\n", 400},
      {"GET /echo HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n", 431},
      {"GET /echo HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n", 431},
      {"GET /echo HTTP/1.1\r\nHost: h\r\n" + repeated("a:\r\n", 100) + "\r\n", 431},
      {"GET /echo HTTP/1.1\r\nHost: h\r\n" + repeated("a:\r\n", 250000) + "\r\n", 431},
  };
  for (const auto& c : cases) {
    auto connection = connect();
    auto r = connection.exchange(c.request);
    ASSERT_TRUE(r) << c.request.substr(0, 60);
    EXPECT_EQ(r->status, c.status) << c.request.substr(0, 60);
    EXPECT_EQ(r->field("Connection"), "close");
    EXPECT_TRUE(connection.closedWithin(2s));
  }
  auto r = once("GET /echo HTTP/1.1\r\nHost: h\r\n" + repeated("a:\r\n", 99) + "\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << "100 fields are accepted";
}

// `head` and `tail` with padding between them to make exactly `size` bytes.
std::string padded(const std::string& head, size_t size, const std::string& tail) {
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

// The byte limits count exactly what the parser consumed: a header block of
// 64 KiB (from the request line to the empty line), a chunk-size line of
// 64 KiB with its extension, and a last chunk of 64 KiB with its trailer are
// taken; one byte more is not.
TEST_F(HttpServer, EnforcesTheByteLimitsExactly) {
  const size_t limit = 64 * 1024;
  const std::string chunked = "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name, request;
    int status;
    std::string body;
    bool closes;
  } cases[] = {
      {"header block at the limit", padded("GET /echo HTTP/1.1\r\nHost: h\r\nX-Pad: ", limit, "\r\n\r\n"), 200,
       "", false},
      {"header block one byte over", padded("GET /echo HTTP/1.1\r\nHost: h\r\nX-Pad: ", limit + 1, "\r\n\r\n"),
       431, "431 Request Header Fields Too Large", true},
      {"request line one byte over", padded("GET /", limit + 1, " HTTP/1.1\r\nHost: h\r\n\r\n"), 431,
       "431 Request Header Fields Too Large", true},
      {"chunk extension at the limit", chunked + padded("1;", limit, "\r\n") + "x\r\n0\r\n\r\n", 200, "x", false},
      {"chunk extension one byte over", chunked + padded("1;", limit + 1, "\r\n") + "x\r\n0\r\n\r\n", 400,
       "broken body", true},
      {"trailer at the limit", chunked + padded("0\r\nX-Pad: ", limit, "\r\n\r\n"), 200, "", false},
      {"trailer one byte over", chunked + padded("0\r\nX-Pad: ", limit + 1, "\r\n\r\n"), 400, "broken body", true},
      // Trailer fields count with the header's two toward the field limit.
      {"fields at the limit", chunked + "0\r\n" + repeated("T: x\r\n", 98) + "\r\n", 200, "", false},
      {"one field over", chunked + "0\r\n" + repeated("T: x\r\n", 99) + "\r\n", 400, "broken body", true},
  };
  for (const auto& c : cases) {
    auto connection = connect();
    auto r = connection.exchange(c.request);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    EXPECT_EQ(connection.closedWithin(c.closes ? 2s : 100ms), c.closes) << c.name;
  }
}

// Only a coding list that ends in one "chunked" frames a body. Anything else
// would leave the body to be read as the next request, so the server answers
// 400 and closes before it can be.
TEST_F(HttpServer, RefusesATransferEncodingThatDoesNotEndInChunked) {
  const std::string body = "3\r\nabc\r\n0\r\n\r\n";
  const std::string smuggled = "GET /quiet HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case { std::string fields; int status; } cases[] = {
      {"Transfer-Encoding: chunked\r\n", 200},
      {"Transfer-Encoding: CHUNKED\r\n", 200},
      {"Transfer-Encoding: gzip, chunked\r\n", 200},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 200},
      {"Transfer-Encoding: xchunked\r\n", 400},
      {"Transfer-Encoding: chunked, identity\r\n", 400},
      {"Transfer-Encoding: chunked, chunked\r\n", 400},
      {"Transfer-Encoding: identity\r\n", 400},
      {"Transfer-Encoding: \r\n", 400},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", 400},
      {"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", 400},
      {"Transfer-Encoding: gzip\r\nContent-Length: 3\r\n", 400},
  };
  for (const auto& c : cases) {
    auto connection = connect();
    ASSERT_TRUE(connection.send("POST /echo HTTP/1.1\r\nHost: h\r\n" + c.fields + "\r\n" + body + smuggled));
    auto r = connection.read();
    ASSERT_TRUE(r) << c.fields;
    EXPECT_EQ(r->status, c.status) << c.fields;
    if (c.status == 200) {
      EXPECT_EQ(r->body, "abc") << c.fields;
      auto next = connection.read();
      ASSERT_TRUE(next) << c.fields;
      EXPECT_EQ(next->body, "quiet") << c.fields;
    } else {
      EXPECT_EQ(r->field("Connection"), "close") << c.fields;
      EXPECT_TRUE(connection.closedWithin(2s)) << c.fields;
      EXPECT_FALSE(connection.read(10ms)) << c.fields << ": nothing was served from the body";
    }
  }
}

// A chunk extension or a trailer that never ends is held only up to a bound;
// then the connection closes, whether the route reads the body or not.
TEST_F(HttpServer, ClosesWhenAChunkExtensionOrTrailerNeverEnds) {
  const std::string pad(256 * 1024, 'a');
  struct Case { std::string target, body; } cases[] = {
      {"/echo", "1;" + pad},
      {"/quiet", "1;" + pad},
      {"/echo", "1\r\nx\r\n0\r\nX-Pad: " + pad},
      {"/quiet", "0\r\nX-Pad: " + pad},
  };
  for (const auto& c : cases) {
    auto connection = connect();
    connection.send("POST " + c.target + " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body);
    EXPECT_TRUE(connection.closedWithin(5s)) << c.target << " " << c.body.substr(0, 12);
  }
}

TEST_F(HttpServer, LooksUpHeadersWithoutRegardToCaseFirstValueFirst) {
  auto r = once("GET /echo HTTP/1.1\r\nHost: h\r\nX-VELMO-Helper-TOKEN: first\r\n"
                "x-velmo-helper-token: second\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->field("X-Token"), "first");
  r = once("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->has("X-Token"));
  EXPECT_EQ(r->field("X-Token"), "");
}

TEST_F(HttpServer, ReadsBodiesByLengthAndInChunksUpToTheRoutesLimit) {
  auto connection = connect();
  auto r = connection.exchange("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->field("X-Method"), "POST");

  r = connection.exchange("POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "3\r\nabc\r\n4;ext=1\r\ndefg\r\n0\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "abcdefg");

  // More than the route reads: the rest is drained and the connection goes on.
  r = connection.exchange("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 40\r\n\r\n" +
                          std::string(40, 'z'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, std::string(kEchoLimit, 'z'));
  r = connection.exchange("POST /quiet HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "5\r\nhello\r\n0\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "quiet");
  r = connection.exchange("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
}

TEST_F(HttpServer, ClosesWhenAnUnreadBodyIsTooLargeToDrainOrBroken) {
  auto connection = connect();
  auto r = connection.exchange("POST /quiet HTTP/1.1\r\nHost: h\r\nContent-Length: 10000000\r\n\r\nabc");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "quiet");
  EXPECT_EQ(r->field("Connection"), "close");
  EXPECT_TRUE(connection.closedWithin(2s));

  auto broken = connect();
  r = broken.exchange("POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "broken body");
  EXPECT_TRUE(broken.closedWithin(2s));
}

TEST_F(HttpServer, AnswersExpectContinueWhenTheRouteReadsTheBody) {
  auto connection = connect();
  auto interim = connection.exchange("POST /echo HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
                                     "Content-Length: 4\r\n\r\n");
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  auto r = connection.exchange("body");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "body");

  // A route that reads nothing: the body never comes, so the connection closes.
  auto quiet = connect();
  r = quiet.exchange("POST /quiet HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->field("Connection"), "close");
  EXPECT_TRUE(quiet.closedWithin(2s));
}

TEST_F(HttpServer, KeepsConnectionsAliveAsTheVersionAndConnectionHeaderSay) {
  auto connection = connect();
  ASSERT_TRUE(connection.send("GET /quiet HTTP/1.1\r\nHost: h\r\n\r\nGET /echo HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto first = connection.read();
  auto second = connection.read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "quiet");
  EXPECT_EQ(second->field("X-Path"), "/echo");
  auto last = connection.exchange("GET /quiet HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->field("Connection"), "close");
  EXPECT_TRUE(connection.closedWithin(2s));

  auto old = connect();
  auto r = old.exchange("GET /quiet HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(old.closedWithin(2s));

  auto oldKept = connect();
  r = oldKept.exchange("GET /quiet HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->field("Connection"), "keep-alive");
  r = oldKept.exchange("GET /quiet HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "quiet");
}

TEST_F(HttpServer, AnswersHeadWithoutBodyBytes) {
  auto connection = connect();
  ASSERT_TRUE(connection.send("HEAD /quiet HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = connection.read(10s, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->field("Content-Length"), "5");
  // Were the body sent, it would be read as the start of the next answer.
  r = connection.exchange("GET /quiet HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "quiet");
}

// Measured from when the connection went quiet: within kSlack of `limit`,
// so that no other limit could have closed it.
void expectClosedAfter(rawhttp::Connection& connection, std::chrono::milliseconds limit, const char* what) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(connection.closedWithin(limit + kSlack)) << what;
  EXPECT_GE(std::chrono::steady_clock::now() - start, limit - 50ms) << what;
}

TEST_F(HttpServer, TimesOnlyTheHeaderFromAcceptThenFromEachRequestsFirstByte) {
  auto silent = connect();
  expectClosedAfter(silent, kHeaderTimeout, "silent from accept");
  EXPECT_FALSE(silent.read(10ms)) << "closed without an answer";

  auto slow = connect();
  ASSERT_TRUE(slow.send("GET /quiet HTTP/1.1\r\n"));
  expectClosedAfter(slow, kHeaderTimeout, "header begun, never ended");
  EXPECT_FALSE(slow.read(10ms));

  // Idle time between requests has a limit of its own; the next header has
  // the header limit from its first byte.
  auto kept = connect();
  ASSERT_TRUE(kept.exchange(kQuiet));
  EXPECT_FALSE(kept.closedWithin(kHeaderTimeout * 3));
  auto r = kept.exchange(kQuiet);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(kept.send("GET /quiet HTTP/1.1\r\n"));
  expectClosedAfter(kept, kHeaderTimeout, "later header begun, never ended");
}

TEST_F(HttpServer, ClosesIdleConnectionsAndStalledBodiesAndAnswers) {
  auto idle = connect();
  ASSERT_TRUE(idle.exchange(kQuiet));
  expectClosedAfter(idle, kIdleTimeout, "idle between requests");

  // Waiting inside the route's body read, and draining what the route left:
  // the route still answers, then the connection closes.
  auto reading = connect();
  ASSERT_TRUE(reading.send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 40\r\n\r\nab"));
  expectClosedAfter(reading, kProgressTimeout, "body stalled in the route");
  auto r = reading.read(10ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "broken body");
  auto draining = connect();
  ASSERT_TRUE(draining.send("POST /quiet HTTP/1.1\r\nHost: h\r\nContent-Length: 40\r\n\r\nab"));
  expectClosedAfter(draining, kProgressTimeout, "body stalled while drained");

  // Answers nobody reads: the client's receive buffer and the server's
  // small send buffer fill, and the writing stalls. The server, which has
  // unread requests, resets the connection; the client notices without
  // reading (reading would take the answers).
  auto unread = connect();
  int small = 4096;  // and no growing it
  setsockopt(unread.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string pipelined;
  for (int i = 0; i < 10000; ++i) pipelined += "GET /nowhere HTTP/1.1\r\nHost: h\r\n\r\n";
  std::string_view rest = pipelined;
  for (int tries = 0; !rest.empty() && tries < 100; ++tries) {
    ssize_t n = ::send(unread.fd(), rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) rest.remove_prefix(static_cast<size_t>(n));
    else std::this_thread::sleep_for(10ms);
  }
  auto start = std::chrono::steady_clock::now();
  pollfd reset{unread.fd(), 0, 0};
  ASSERT_EQ(poll(&reset, 1, static_cast<int>((kProgressTimeout + kSlack).count())), 1) << "answers never read";
  EXPECT_NE(reset.revents & (POLLHUP | POLLERR), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, kProgressTimeout - 300ms) << "answers never read";

  // A body that keeps coming, however slowly, is not stalled.
  auto trickle = connect();
  ASSERT_TRUE(trickle.send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\n"));
  for (char c : std::string("abcd")) {
    std::this_thread::sleep_for(kProgressTimeout / 2);
    ASSERT_TRUE(trickle.send(std::string(1, c)));
  }
  r = trickle.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "abcd");
}

// What connections hold of unfinished headers beyond their own 2 KiB comes
// from one budget: a header that finds it spent is refused as an oversized
// one is, small requests still get through, and a connection that goes gives
// back what it held.
TEST_F(BudgetedHttpServer, HeadersShareOneInputBudget) {
  const std::string head = "GET /quiet HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(12 * 1024, 'a');
  auto quietWith = [](rawhttp::Connection connection, const std::string& bytes) {
    auto r = connection.exchange(bytes);
    return r ? r->status : 0;
  };
  {
    auto holder = connect();
    ASSERT_TRUE(holder.send(head));
    std::this_thread::sleep_for(200ms);  // read by the server: it holds 16 KiB for it
    EXPECT_EQ(quietWith(connect(), head + "\r\n\r\n"), 431);
    EXPECT_EQ(quietWith(connect(), kQuiet), 200);
  }
  int status = 0;
  for (auto end = std::chrono::steady_clock::now() + 5s; status != 200 && std::chrono::steady_clock::now() < end;) {
    status = quietWith(connect(), head + "\r\n\r\n");
    if (status != 200) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, 200) << "the budget was not given back when the holder left";
}

// With the table full, the connection that has waited longest on its client
// (here one stalled in a body, then the ones idle between requests, then
// one that never sent a byte, however new) makes room; a connection whose route is
// running is never chosen.
TEST_F(CappedHttpServer, MakesRoomByClosingTheConnectionThatWaitedLongest) {
  auto busy = connect();
  ASSERT_TRUE(busy.send("GET /block HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(blockedReach(1));
  auto stalled = connect();
  ASSERT_TRUE(stalled.send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nab"));
  std::this_thread::sleep_for(50ms);
  auto idle = connect();
  ASSERT_TRUE(idle.exchange(kQuiet));

  auto first = connect();
  auto r = first.exchange(kQuiet);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(stalled.closedWithin(2s));
  EXPECT_FALSE(idle.closedWithin(100ms));

  auto second = connect();
  ASSERT_TRUE(second.exchange(kQuiet));
  EXPECT_TRUE(idle.closedWithin(2s));
  EXPECT_TRUE(first.exchange(kQuiet)) << "the later waiter stays";

  // A connection that never sends a byte has no grace: newer than the
  // others, it still goes first once it has waited longest.
  auto silent = connect();
  EXPECT_TRUE(second.closedWithin(2s));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(first.exchange(kQuiet));
  auto third = connect();
  ASSERT_TRUE(third.exchange(kQuiet));
  EXPECT_TRUE(silent.closedWithin(2s));

  openGate();
  r = busy.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "unblocked");
}

TEST_F(CappedHttpServer, ANewcomerWaitsWhileEveryConnectionIsBusy) {
  std::vector<rawhttp::Connection> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(connect());
    ASSERT_TRUE(busy.back().send("GET /block HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(blockedReach(i + 1));
  }
  auto newcomer = connect();
  ASSERT_TRUE(newcomer.send(kQuiet));
  EXPECT_FALSE(newcomer.read(300ms));

  openGate();
  for (auto& connection : busy) {
    auto r = connection.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "unblocked");
  }
  auto r = newcomer.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "quiet");
}

// Stopping wakes the loop; nothing relies on shutting down the listening
// socket, which macOS refuses.
TEST_F(HttpServer, ServingEndsWhenTheListenerStops) {
  auto kept = connect();
  ASSERT_TRUE(kept.exchange(kQuiet));
  listener_->stop();
  serving_.join();
  ASSERT_TRUE(served_);
  EXPECT_EQ(served_.text(), "accept tcp 127.0.0.1:0: the listener was stopped");
  EXPECT_TRUE(kept.closedWithin(1s)) << "connections close with the server";
  serving_ = std::thread([] {});  // for TearDown
}

// Lane work starts in the order its requests arrived; work whose client has
// reset the connection or closed its side by its turn is dropped unrun.
TEST_F(HttpServer, LaneWorkRunsInArrivalOrderAndNotForClientsThatLeft) {
  lane_.post([this] { waitAtGate(); });
  ASSERT_TRUE(blockedReach(1));
  auto laneRequest = [](const std::string& id) {
    return "GET /lane HTTP/1.1\r\nHost: h\r\nX-Id: " + id + "\r\n\r\n";
  };
  std::vector<rawhttp::Connection> staying;
  for (std::string id : {"first", "reset", "second", "half-closed", "third"}) {
    auto client = connect();
    ASSERT_TRUE(client.send(laneRequest(id)));
    std::this_thread::sleep_for(30ms);  // arrives, and is queued, before the next
    if (id == "reset") {
      linger abort{1, 0};
      setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    } else if (id == "half-closed") {
      shutdown(client.fd(), SHUT_WR);
      staying.push_back(std::move(client));
    } else {
      staying.push_back(std::move(client));
    }
  }
  openGate();
  for (size_t i : {0, 1, 3}) {
    auto r = staying[i].read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, i == 0 ? "first" : i == 1 ? "second" : "third");
  }
  EXPECT_TRUE(staying[2].closedWithin(1s));
  std::lock_guard<std::mutex> hold(gateMu_);
  EXPECT_EQ(ranInLane_, (std::vector<std::string>{"first", "second", "third"}));
}

TEST_F(HttpServer, AnswersAFieldValueWithALineBreakWith500) {
  auto r = once("GET /crlf HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_FALSE(r->has("Set-Cookie")) << r->head;
  EXPECT_FALSE(r->has("X-Note")) << r->head;
}

// IPv6 loopback and IPv4 loopback served as one: a connection on either
// takes a place in the same table.
TEST(HttpListeners, ShareOneConnectionTable) {
  auto v4 = http::Listener::open("127.0.0.1:0");
  auto v6 = http::Listener::open("[::1]:0");
  ASSERT_TRUE(v4.ok()) << v4.error().text();
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback: " << v6.error().text();
  ASSERT_NE(v6->port(), 0);
  std::promise<void> gate, entered;
  std::shared_future<void> opened = gate.get_future().share();
  http::Routes routes;
  routes["/hold"] = http::offLoop([opened, &entered](http::Response& response, http::Request&) {
    entered.set_value();
    opened.wait_for(20s);
    response.write("held");
  });
  routes["/quiet"] = [](http::Response& response, http::Request&) { response.write("quiet"); };
  http::ServerSettings settings;
  settings.maxConnections = 1;
  // Serving ends at v6->stop() below, with the stop as its error.
  std::thread serving([&] { (void)http::serve({&*v4, &*v6}, routes, settings); });

  rawhttp::Connection held(rawhttp::connectLoopback(v4->port()));
  ASSERT_TRUE(held.send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(v6->port());
  to.sin6_addr = in6addr_loopback;
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  rawhttp::Connection newcomer(fd);
  ASSERT_TRUE(newcomer.send(kQuiet));
  EXPECT_FALSE(newcomer.read(300ms)) << "the one place is taken by the IPv4 connection";
  gate.set_value();
  auto r = held.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "held");
  r = newcomer.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "quiet");
  v6->stop();
  serving.join();
}

TEST(HttpListener, ReportsABusyPortAndBadAddresses) {
  auto first = http::Listener::open("127.0.0.1:0");
  ASSERT_TRUE(first.ok());
  std::string busy = "127.0.0.1:" + std::to_string(first->port());
  auto second = http::Listener::open(busy);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "listen tcp " + busy + ": bind: address already in use");
  EXPECT_FALSE(http::Listener::open("localhost:80").ok());
  EXPECT_FALSE(http::Listener::open("[::1:80").ok());
  EXPECT_FALSE(http::Listener::open("[127.0.0.1]:80").ok());
  EXPECT_FALSE(http::Listener::open("127.0.0.1:65536").ok());
}
