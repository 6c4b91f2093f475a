// One accepted connection of the HTTP server, served on the I/O thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/connection_table.hpp"
#include "http/executor.hpp"
#include "http/input_buffer.hpp"
#include "http/server.hpp"

namespace http {

// What the connections of one server share. Outlives them all.
struct ServerContext {
  boost::asio::io_context& io;
  const Routes& routes;
  ServerSettings settings;
  ConnectionTable& table;
  InputBudget& inputBudget;
  Executor& executor;
};

// Serves the requests that arrive on `socket` one after another, as a
// member of the context's table (which must have room: see makeRoom); when
// the peer leaves, a request asks for it, a request is refused, a time or
// memory limit is passed or the table closes it, the connection leaves the
// table and closes. Call on the I/O thread.
void startConnection(const ServerContext& context, boost::asio::ip::tcp::socket socket);

}  // namespace http
