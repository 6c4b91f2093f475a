/*
 * Checks when a route handler answers at once and when it hands its work over as a deferred
 * function. Each test builds a daemon and its route table, calls a handler directly with a request
 * that carries the right token, and then looks at the response and at takeDeferred(). A response
 * status of 0 means that nothing has been answered yet. No server or network connection takes
 * part.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "adapters/tunnel_request_json.hpp"
#include "src/daemon.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "0123456789abcdef";
const std::string kIdleReport = "{\"up\":false,\"version\":\"2026.12.7\"}\n";

http::Request admitted(std::string method, std::string path) {
  return http::Request(std::move(method), std::move(path), "127.0.0.1:51829", {{"x-velmo-helper-token", kToken}});
}

}  // namespace

// What runs on the I/O thread must never wait for the daemon lock.
TEST(RouteTable, StatusIsAnsweredOnTheLoopOnlyWhileTheLockIsFree) {
  auto d = std::make_shared<Daemon>(kToken, STDERR_FILENO);
  http::Routes routes = handler(d);

  http::Request request = admitted("GET", "/status");
  http::Response response;
  routes.at("/status")(response, request);
  EXPECT_EQ(response.body(), kIdleReport);
  EXPECT_FALSE(request.takeDeferred().work);

  std::unique_lock<std::mutex> busy(d->mu);  // a tunnel coming up, say
  http::Request waiting = admitted("GET", "/status");
  http::Response later;
  routes.at("/status")(later, waiting);
  EXPECT_EQ(later.status(), 0) << "answered while the lock was held elsewhere";
  http::Route work = waiting.takeDeferred().work;
  ASSERT_TRUE(work);
  // The deferred work needs another thread, because this one holds the lock it waits for. The
  // check below is an EXPECT for the same reason: an early return would destroy the future before
  // `busy`, and its destructor would wait for work that cannot get the lock.
  auto done = std::async(std::launch::async, [&] { work(later, waiting); });
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout) << "the report did not wait for the lock";
  busy.unlock();
  done.get();
  EXPECT_EQ(later.status(), 200);
  EXPECT_EQ(later.body(), kIdleReport);
}

TEST(RouteTable, UpAndDownRunOffTheLoopWithTheBodyTheyNeed) {
  auto d = std::make_shared<Daemon>(kToken, STDERR_FILENO);
  http::Routes routes = handler(d);
  for (auto [path, bodyBytes] : {std::pair{"/up", tunnelRequestLimit}, std::pair{"/down", size_t{0}}}) {
    http::Request request = admitted("GET", path);  // on the executor, a 405
    http::Response response;
    routes.at(path)(response, request);
    EXPECT_EQ(response.status(), 0) << path;
    http::Request::Deferred deferred = request.takeDeferred();
    ASSERT_TRUE(deferred.work) << path;
    EXPECT_EQ(deferred.bodyBytes, bodyBytes) << path;
    deferred.work(response, request);
    EXPECT_EQ(response.status(), 405) << path;
  }
}
