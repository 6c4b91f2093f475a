#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "adapters/http.hpp"
#include "tests/support/raw_http.hpp"

using namespace std::chrono_literals;

namespace {

constexpr size_t kEchoLimit = 16;
constexpr auto kHeaderTimeout = 400ms;

// A server on an ephemeral loopback port with two routes: /echo answers with
// what it saw of the request (at most kEchoLimit body bytes), /quiet answers
// without reading anything.
class HttpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = http::Listener::open("127.0.0.1:0");
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    listener_.emplace(std::move(*opened));
    http::Routes routes;
    routes["/echo"] = [](http::Response& response, http::Request& request) {
      auto body = request.readBody(kEchoLimit);
      response.setHeader("X-Method", request.method());
      response.setHeader("X-Path", request.path());
      response.setHeader("X-Host", request.host());
      response.setHeader("X-Token", request.header("x-velmo-helper-token"));
      response.sendStatus(body.ok() ? 200 : 400);
      response.write(body.ok() ? *body : "broken body");
    };
    routes["/quiet"] = [](http::Response& response, http::Request&) { response.write("quiet"); };
    serving_ = std::thread([this, routes] { served_ = http::serve(*listener_, routes, {kHeaderTimeout}); });
  }

  void TearDown() override {
    listener_->shutdown();
    serving_.join();
  }

  rawhttp::Connection connect() { return rawhttp::Connection(rawhttp::connectLoopback(listener_->port())); }

  std::optional<rawhttp::Response> once(const std::string& request) { return connect().exchange(request); }

  std::optional<http::Listener> listener_;
  std::thread serving_;
  Error served_;
};

}  // namespace

TEST_F(HttpServer, RoutesExactPathsAndRedirectsUncleanOnes) {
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
  };
  for (const auto& c : cases) {
    auto connection = connect();
    auto r = connection.exchange(c.request);
    ASSERT_TRUE(r) << c.request.substr(0, 60);
    EXPECT_EQ(r->status, c.status) << c.request.substr(0, 60);
    EXPECT_EQ(r->field("Connection"), "close");
    EXPECT_TRUE(connection.closedWithin(2s));
  }
  auto r = once("GET /echo HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(1000 * 1000, 'a') + "\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << "a header block just under 1 MiB is accepted";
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

TEST_F(HttpServer, TimesOnlyTheHeaderFromAcceptThenFromEachRequestsFirstByte) {
  auto silent = connect();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.closedWithin(3s));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, kHeaderTimeout - 50ms);
  EXPECT_FALSE(silent.read(10ms)) << "closed without an answer";

  auto slow = connect();
  ASSERT_TRUE(slow.send("GET /quiet HTTP/1.1\r\n"));
  EXPECT_TRUE(slow.closedWithin(3s));
  EXPECT_FALSE(slow.read(10ms));

  // Idle time between requests is not limited; the next header is.
  auto kept = connect();
  ASSERT_TRUE(kept.exchange("GET /quiet HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_FALSE(kept.closedWithin(kHeaderTimeout * 3));
  auto r = kept.exchange("GET /quiet HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  start = std::chrono::steady_clock::now();
  ASSERT_TRUE(kept.send("GET /quiet HTTP/1.1\r\n"));
  EXPECT_TRUE(kept.closedWithin(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, kHeaderTimeout - 50ms);
}

TEST_F(HttpServer, ServingEndsWithTheAcceptFailure) {
  listener_->shutdown();
  serving_.join();
  ASSERT_TRUE(served_);
  EXPECT_EQ(served_.text().rfind("accept tcp 127.0.0.1:0: ", 0), 0u) << served_.text();
  serving_ = std::thread([] {});  // for TearDown
}

TEST(HttpListener, ReportsABusyPortAndBadAddresses) {
  auto first = http::Listener::open("127.0.0.1:0");
  ASSERT_TRUE(first.ok());
  std::string busy = "127.0.0.1:" + std::to_string(first->port());
  auto second = http::Listener::open(busy);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), "listen tcp " + busy + ": bind: address already in use");
  EXPECT_FALSE(http::Listener::open("localhost:80").ok());
  EXPECT_FALSE(http::Listener::open("127.0.0.1:65536").ok());
}
