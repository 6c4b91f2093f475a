// The routes that change the tunnel, and taking a tunnel down.
#include "src/daemon.hpp"
#include "src/platform.hpp"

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
  unconfigureInterface(cur->name, cur->routes);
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
