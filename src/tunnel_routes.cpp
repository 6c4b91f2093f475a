// The routes that change the tunnel: "/up" and "/down".
#include "adapters/tunnel_request_json.hpp"
#include "src/daemon.hpp"

namespace {

// Both routes accept nothing but "POST", letter case included.
bool refuseOtherMethods(http::Response& response, const http::Request& request) {
  if (request.method() == "POST") return false;
  reply(response, 405, errorObject("POST"));
  return true;
}

}  // namespace

http::Route upRoute(std::shared_ptr<Daemon> d) {
  return [d = std::move(d)](http::Response& response, http::Request& request) {
    if (refuseOtherMethods(response, request)) return;
    // The decoder's own message stays inside: the client learns only that
    // its body was not a tunnel request.
    Result<std::string> body = request.readBody(tunnelRequestLimit);
    Result<TunnelConfig> tunnelRequest = body.ok() ? decodeTunnelRequest(*body) : body.error();
    if (!tunnelRequest.ok()) return reply(response, 400, errorObject("bad request"));
    if (Error err = d->up(std::move(*tunnelRequest))) return reply(response, 400, errorObject(err.text()));
    // Built on the lane, before the next change may start.
    reply(response, 200, d->status());
  };
}

http::Route downRoute(std::shared_ptr<Daemon> d) {
  return [d = std::move(d)](http::Response& response, http::Request& request) {
    if (refuseOtherMethods(response, request)) return;
    d->down();
    reply(response, 200, d->status());
  };
}
