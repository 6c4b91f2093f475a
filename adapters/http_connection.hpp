// One accepted connection of the HTTP server.
#pragma once

#include <chrono>

#include "adapters/http.hpp"

namespace http {

// Serves the requests of the connection `fd` one after another and closes it
// when the peer leaves, a request asks for it, or a request is refused. Never
// throws. Runs on the connection's own thread.
void serveConnection(int fd, const Routes& routes, ServerSettings settings,
                     std::chrono::steady_clock::time_point acceptedAt);

}  // namespace http
