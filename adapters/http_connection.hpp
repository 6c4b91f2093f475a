// One accepted connection of the HTTP server.
#pragma once

#include <chrono>

#include "adapters/http.hpp"
#include "adapters/http_connection_table.hpp"

namespace http {

// Serves the requests of the connection `fd`, admitted to `table`, one after
// another; when the peer leaves, a request asks for it, a request is refused,
// a time or memory limit is passed or the table shuts the connection, it
// leaves the table and closes `fd`. Never throws. Runs on the connection's
// own thread.
void serveConnection(int fd, const Routes& routes, ServerSettings settings,
                     std::chrono::steady_clock::time_point acceptedAt, ConnectionTable& table);

}  // namespace http
