/*
 * Tests guard, which wraps an http::Route and decides whether a request reaches it, and reply,
 * which writes JSON answers. guarded sends one request through a fresh Daemon and returns an
 * Outcome, which the tables compare with the expected status and body. Host and Origin are judged
 * before the token: failing them gives 403, while a bad token gives 401.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "src/daemon.hpp"

namespace {

// routeRan is kept apart from the status because a refusal must also mean that the route behind
// the guard had no effect.
struct Outcome {
  int status;
  std::string body;
  bool routeRan;
};

// Passes a request with the given Host, headers and daemon token through the
// guard in front of a route that records that it ran.
Outcome guarded(const std::string& token, const std::string& host, std::vector<http::Header> headers) {
  auto d = std::make_shared<Daemon>(token, STDERR_FILENO);
  bool ran = false;
  // The lambda holds ran by reference, which works because the route is called before this
  // function returns.
  http::Route route = guard(d, [&ran](http::Response& response, http::Request&) {
    ran = true;
    response.write("admitted");
  });
  http::Request request("GET", "/status", host, std::move(headers));
  http::Response response;
  route(response, request);
  return {response.status(), response.body(), ran};
}

constexpr const char* kToken = "0123456789abcdef";
const std::string kRefused = "{\"error\":\"refused\"}\n";
const std::string kWrongToken = "{\"error\":\"wrong token\"}\n";

}  // namespace

TEST(Guard, AdmitsOnlyTheExactHostNoOriginAndTheToken) {
  // Some cases fail two tests at once to fix the order: "origin before token" lacks a token and
  // "host before token" has a wrong one, yet both expect 403. Repeated fields differ in treatment:
  // a non-empty Origin refuses even after an empty one, while for the token the first value
  // decides.
  struct Case {
    std::string name, host;
    std::vector<http::Header> headers;
    int status;
  } cases[] = {
      {"address host", "127.0.0.1:51829", {{"x-velmo-helper-token", kToken}}, 200},
      {"name host", "localhost:51829", {{"x-velmo-helper-token", kToken}}, 200},
      {"header name in capitals", "localhost:51829", {{"X-VELMO-HELPER-TOKEN", kToken}}, 200},
      {"empty origin", "localhost:51829", {{"Origin", ""}, {"x-velmo-helper-token", kToken}}, 200},
      {"host in capitals", "LOCALHOST:51829", {{"x-velmo-helper-token", kToken}}, 403},
      {"no port", "127.0.0.1", {{"x-velmo-helper-token", kToken}}, 403},
      {"port 80", "127.0.0.1:80", {{"x-velmo-helper-token", kToken}}, 403},
      {"IPv6 loopback", "[::1]:51829", {{"x-velmo-helper-token", kToken}}, 403},
      {"trailing dot", "localhost.:51829", {{"x-velmo-helper-token", kToken}}, 403},
      {"empty host", "", {{"x-velmo-helper-token", kToken}}, 403},
      {"origin null", "localhost:51829", {{"Origin", "null"}, {"x-velmo-helper-token", kToken}}, 403},
      {"origin site", "localhost:51829", {{"origin", "http://evil.example"}, {"x-velmo-helper-token", kToken}}, 403},
      {"origin before token", "localhost:51829", {{"Origin", "x"}}, 403},
      {"origin in a second field", "localhost:51829",
       {{"Origin", ""}, {"x-velmo-helper-token", kToken}, {"ORIGIN", "http://evil.example"}}, 403},
      {"two empty origins", "localhost:51829", {{"Origin", ""}, {"Origin", ""}, {"x-velmo-helper-token", kToken}}, 200},
      {"host before token", "example.com", {{"x-velmo-helper-token", "wrong"}}, 403},
      {"token absent", "localhost:51829", {}, 401},
      {"token empty", "localhost:51829", {{"x-velmo-helper-token", ""}}, 401},
      {"one byte differs", "localhost:51829", {{"x-velmo-helper-token", "0123456789abcdeF"}}, 401},
      {"letter case differs", "localhost:51829", {{"x-velmo-helper-token", "0123456789ABCDEF"}}, 401},
      {"one byte more", "localhost:51829", {{"x-velmo-helper-token", "0123456789abcdef0"}}, 401},
      {"one byte fewer", "localhost:51829", {{"x-velmo-helper-token", "0123456789abcde"}}, 401},
      {"only the first value counts", "localhost:51829",
       {{"x-velmo-helper-token", "nope"}, {"x-velmo-helper-token", kToken}}, 401},
  };
  for (const auto& c : cases) {
    Outcome out = guarded(kToken, c.host, c.headers);
    EXPECT_EQ(out.status, c.status) << c.name;
    EXPECT_EQ(out.routeRan, c.status == 200) << c.name;
    // The body follows from the status; "admitted" is written by the route itself, so it also
    // shows that the route's answer passes through unchanged.
    const std::string expected = c.status == 403 ? kRefused : c.status == 401 ? kWrongToken : "admitted";
    EXPECT_EQ(out.body, expected) << c.name;
  }
}

TEST(Guard, AnEmptyTokenRefusesEveryRequestThatPassesTheHostTests) {
  // The empty string matters most: it equals the configured token, so a plain comparison would
  // admit it.
  for (std::string presented : {"", " ", "anything"}) {
    Outcome out = guarded("", "127.0.0.1:51829", {{"x-velmo-helper-token", presented}});
    EXPECT_EQ(out.status, 401);
    EXPECT_EQ(out.body, kWrongToken);
    EXPECT_FALSE(out.routeRan);
  }
  // Without the port the host test fails first, so the answer is 403 even here.
  EXPECT_EQ(guarded("", "localhost", {}).status, 403);
}

TEST(Reply, SetsJsonHeadersOnceAndEndsTheBodyWithOneNewline) {
  http::Response response;
  // Sets the type beforehand in lower case, so that reply has to replace the field rather than add
  // a second one.
  response.setHeader("content-type", "text/html");
  reply(response, 400, errorObject("bad <input> & more"));
  EXPECT_EQ(response.status(), 400);
  EXPECT_EQ(response.body(), "{\"error\":\"bad \\u003cinput\\u003e \\u0026 more\"}\n");
  std::vector<http::Header> expected = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
  // Compares the whole list, so a leftover or extra field fails as well as a missing one.
  EXPECT_EQ(response.headers(), expected);
}
