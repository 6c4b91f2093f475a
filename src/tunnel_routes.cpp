// The routes that change the tunnel, and taking a tunnel down.
#include "src/daemon.hpp"

// The host layer deletes the routes. A build without it cannot bring a
// tunnel up, so there are no routes to delete.
#if __has_include("src/platform.hpp")
#include "src/platform.hpp"
#define VELMO_HAS_HOST_LAYER 1
#endif

namespace {

// Both routes accept nothing but "POST", letter case included.
bool refuseOtherMethods(http::Response& response, const http::Request& request) {
  if (request.method() == "POST") return false;
  reply(response, 405, errorObject("POST"));
  return true;
}

}  // namespace

void Daemon::downLocked() {
  if (!cur) return;
#ifdef VELMO_HAS_HOST_LAYER
  unconfigureInterface(cur->name, cur->routes);
#endif
  cur->dev->close();
  log.printf("down: %s", cur->name.c_str());
  cur.reset();
}

http::Route upRoute(std::shared_ptr<Daemon>) {
  return [](http::Response& response, http::Request& request) {
    if (refuseOtherMethods(response, request)) return;
    reply(response, 501, errorObject("bringing a tunnel up is not available in this build"));
  };
}

http::Route downRoute(std::shared_ptr<Daemon> d) {
  return [d = std::move(d)](http::Response& response, http::Request& request) {
    if (refuseOtherMethods(response, request)) return;
    {
      std::lock_guard<std::mutex> hold(d->mu);
      d->downLocked();
    }
    reply(response, 200, d->status());
  };
}
