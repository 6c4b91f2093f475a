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

// What runs on the I/O thread must never wait for a change: /status is
// answered there at once, also while a change holds the daemon lock.
TEST(RouteTable, StatusIsAnsweredOnTheLoopEvenWhileAChangeRuns) {
  auto d = std::make_shared<Daemon>(kToken, STDERR_FILENO);
  http::Routes routes = handler(d);
  std::unique_lock<std::mutex> busy(d->mu);  // a tunnel coming up, say
  http::Request request = admitted("GET", "/status");
  http::Response response;
  auto answered = std::async(std::launch::async, [&] { routes.at("/status")(response, request); });
  ASSERT_EQ(answered.wait_for(5s), std::future_status::ready) << "the report waited for the lock";
  EXPECT_FALSE(request.takeDeferred().work);
  EXPECT_EQ(response.status(), 200);
  EXPECT_EQ(response.body(), kIdleReport);
}

// Changes go to the daemon's one serial lane, never to the server's pool.
TEST(RouteTable, UpAndDownRunOnTheLaneWithTheBodyTheyNeed) {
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
    EXPECT_EQ(deferred.lane, d->changes.get()) << path;
    deferred.work(response, request);
    EXPECT_EQ(response.status(), 405) << path;
  }
}
