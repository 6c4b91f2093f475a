#include <openssl/crypto.h>

#include "src/daemon.hpp"

namespace {

// Equal lengths take the same time wherever the bytes differ; unequal lengths
// are unequal at once.
bool sameSecret(std::string_view presented, std::string_view secret) {
  return presented.size() == secret.size() &&
         CRYPTO_memcmp(presented.data(), secret.data(), secret.size()) == 0;
}

bool acceptedHost(std::string_view host) {
  for (std::string_view accepted : acceptedHosts) {
    if (host == accepted) return true;
  }
  return false;
}

// An Origin field with a value means a browser page sent the request; an
// empty one does not refuse it. Every field counts, not only the first.
bool fromBrowserPage(const http::Request& request) {
  for (std::string_view origin : request.headerValues("Origin")) {
    if (!origin.empty()) return true;
  }
  return false;
}

}  // namespace

http::Route guard(std::shared_ptr<Daemon> d, http::Route route) {
  return [d = std::move(d), route = std::move(route)](http::Response& response, http::Request& request) {
    if (fromBrowserPage(request) || !acceptedHost(request.host())) {
      return reply(response, 403, errorObject("refused"));
    }
    if (d->token.empty() || !sameSecret(request.header(tokenHeader), d->token)) {
      return reply(response, 401, errorObject("wrong token"));
    }
    route(response, request);
  };
}
