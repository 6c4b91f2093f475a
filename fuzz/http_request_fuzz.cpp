// Feeds arbitrary bytes to one connection of the HTTP server, as a client
// would send them, and reads every answer: parsing, routing, body reading
// (on the executor) and draining must neither crash nor hang.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <thread>

#include "http/connection.hpp"

namespace {

const http::Routes& routes() {
  static const http::Routes table = {
      {"/status", [](http::Response& response, http::Request& request) {
         response.setHeader("X-Host", request.host());
         response.write(request.header("x-velmo-helper-token"));
       }},
      {"/up", http::offLoop(
                  [](http::Response& response, http::Request& request) {
                    auto body = request.readBody(16384);
                    response.sendStatus(body.ok() ? 200 : 400);
                    if (body.ok()) response.write(*body);
                  },
                  16384)},
  };
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return 0;
  int client = ends[0];
  std::thread sender([client, data, size] {
    size_t sent = 0;
    while (sent < size) {
      ssize_t n = send(client, data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    shutdown(client, SHUT_WR);  // the client has nothing more to say
    char sink[4096];
    while (read(client, sink, sizeof sink) > 0) {
    }
  });
  {
    // Declared in the server's order: the table and the budget outlive the
    // loop, which outlives the executor.
    http::ConnectionTable table(1);
    const http::ServerSettings settings;
    http::InputBudget inputBudget(settings.inputBudget);
    boost::asio::io_context io(1);
    http::Executor executor(1);
    http::ServerContext context{io, routes(), settings, table, inputBudget, executor};
    boost::asio::ip::tcp::socket socket(io, boost::asio::ip::tcp::v4(), ends[1]);
    if (table.makeRoom()) http::startConnection(context, std::move(socket));
    io.run();
  }
  sender.join();
  close(client);
  return 0;
}
