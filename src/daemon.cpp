#include "src/daemon.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "src/read_file.hpp"
#include "src/service_paths.hpp"
#include "src/text.hpp"
#include "src/version.hpp"

std::string tokenFilePath() {
  const char* override = std::getenv(tokenFileVariable);
  const char* testSwitch = std::getenv(testSwitchVariable);
  if (override != nullptr && *override != '\0' && testSwitch != nullptr &&
      std::string_view(testSwitch) == "1") {
    return override;
  }
  return tokenPath;
}

Error runDaemon() {
  std::string path = tokenFilePath();
  Result<std::string> content = readFile(path, tokenFileLimit);
  if (!content.ok()) {
    return Error::wrap("no token at " + path + " (install the helper first)", content.error());
  }
  auto d = std::make_shared<Daemon>(std::string(trimSpace(*content)), STDERR_FILENO);

  Result<http::Listener> listener = http::Listener::open(listenAddr);
  if (!listener.ok()) return listener.error();
  http::Routes routes = handler(d);
  d->log.printf("version %s listening on %s", helperVersion, listenAddr);
  Error failure = http::serve(*listener, std::move(routes));

  std::lock_guard<std::mutex> hold(d->mu);
  d->downLocked();
  return failure;
}

http::Routes handler(const std::shared_ptr<Daemon>& d) {
  http::Route statusRoute = [d](http::Response& response, http::Request&) {
    reply(response, 200, d->status());
  };
  return {
      {"/status", guard(d, statusRoute)},
      {"/up", guard(d, upRoute(d))},
      {"/down", guard(d, downRoute(d))},
  };
}

void reply(http::Response& response, int status, const JsonObject& value) {
  response.setHeader("Content-Type", "application/json");
  response.setHeader("Cache-Control", "no-store");
  response.sendStatus(status);
  response.write(jsonText(value) + "\n");
}

JsonObject errorObject(std::string text) { return {{"error", std::move(text)}}; }
