#include "src/daemon.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <string_view>

#include "adapters/tunnel_request_json.hpp"
#include "src/read_file.hpp"
#include "src/service_paths.hpp"
#include "src/test_switch.hpp"
#include "src/text.hpp"
#include "src/version.hpp"

namespace {

// Where the soft descriptor limit is raised to at most: macOS refuses more
// than OPEN_MAX, and the connection cap keeps the daemon far below it.
constexpr rlim_t descriptorLimitCap = 10240;

// Descriptors kept for everything but control connections: the listener and
// the event loop's own, the tunnel's device and sockets, system programs' pipes.
constexpr size_t reservedDescriptors = 64;
constexpr size_t connectionCapLimit = 1024;

// Variables that shorten the idle and progress limits, read only while the
// test switch is "1".
constexpr const char* idleLimitVariable = "VELMO_HELPER_TEST_IDLE_MS";
constexpr const char* progressLimitVariable = "VELMO_HELPER_TEST_PROGRESS_MS";
constexpr const char* changeLimitVariable = "VELMO_HELPER_TEST_CHANGE_MS";

// Bind failures that mean the system has no IPv6 loopback to listen on
// (switched off, or not built in), as opposed to one that is there but taken.
bool ipv6Unavailable(int error) {
  return error == EADDRNOTAVAIL || error == EAFNOSUPPORT || error == EPROTONOSUPPORT;
}

// `path`, or the non-empty value of `variable` while the test switch is on.
std::string pathForTests(const char* variable, const char* path) {
  const char* override = std::getenv(variable);
  if (override != nullptr && *override != '\0' && testSwitchOn()) return override;
  return path;
}

}  // namespace

std::string tokenFilePath() { return pathForTests(tokenFileVariable, tokenPath); }

std::string logFilePath() { return pathForTests(logFileVariable, helperLogPath); }

void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t wanted = std::min(limit.rlim_max, descriptorLimitCap);
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  // Best effort: the connection cap bounds what the daemon holds either way.
  setrlimit(RLIMIT_NOFILE, &limit);
}

size_t connectionCap(size_t descriptors) {
  size_t spare = descriptors > reservedDescriptors ? descriptors - reservedDescriptors : 0;
  return std::min(connectionCapLimit, std::max(descriptors / 2, spare));
}

std::chrono::milliseconds changeLimitSetting() {
  return shortenedForTests(changeLimitVariable, changeTimeLimit);
}

http::ServerSettings controlServerSettings() {
  http::ServerSettings settings;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    settings.maxConnections = connectionCap(static_cast<size_t>(limit.rlim_cur));
  }
  settings.idleTimeout = shortenedForTests(idleLimitVariable, settings.idleTimeout);
  settings.progressTimeout = shortenedForTests(progressLimitVariable, settings.progressTimeout);
  return settings;
}

Error runDaemon() {
  // A write to a peer that went away must fail with EPIPE, not end the
  // daemon: sockets could opt out one by one (SO_NOSIGPIPE, MSG_NOSIGNAL),
  // the utun descriptor cannot. Programs we start get the default back.
  signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();
  std::string path = tokenFilePath();
  Result<std::string> content = readFile(path, tokenFileLimit);
  if (!content.ok()) {
    return Error::wrap("no token at " + path + " (install the helper first)", content.error());
  }
  auto d = std::make_shared<Daemon>(std::string(trimSpace(*content)), STDERR_FILENO, wireguardEngine(),
                                    systemCommandRunner(), changeLimitSetting());
  // launchd opened the log once, at the start; newsyslog renames it away.
  d->log.follow(logFilePath());

  Result<http::Listener> listener = http::Listener::open(listenAddr);
  if (!listener.ok()) return listener.error();
  std::vector<http::Listener*> listeners{&*listener};
  Result<http::Listener> listenerIPv6 = http::Listener::open(listenAddrIPv6);
  if (listenerIPv6.ok()) {
    listeners.push_back(&*listenerIPv6);
  } else if (ipv6Unavailable(listenerIPv6.error().code())) {
    d->log.printf("no IPv6 loopback (%s); serving on %s alone", listenerIPv6.error().text().c_str(), listenAddr);
  } else {
    // Taken, most likely: an app dialling localhost could reach its holder.
    return listenerIPv6.error();
  }
  http::Routes routes = handler(d);
  // Until the last change is done, below.
  setStrayLog([&log = d->log](const std::string& line) { log.print("program: " + line); });
  d->log.printf("version %s listening on %s", helperVersion, listenAddr);
  Error failure = http::serve(listeners, std::move(routes), controlServerSettings());

  std::promise<void> wentDown;
  d->changes->post([&] {
    d->down();
    wentDown.set_value();
  });
  wentDown.get_future().wait();
  setStrayLog(nullptr);
  return failure;
}

http::Routes handler(const std::shared_ptr<Daemon>& d) {
  return {
      {"/status", guard(d, statusRoute(d))},
      {"/up", guard(d, http::offLoop(upRoute(d), tunnelRequestLimit, d->changes.get()))},
      {"/down", guard(d, http::offLoop(downRoute(d), 0, d->changes.get()))},
  };
}

http::Route statusRoute(std::shared_ptr<Daemon> d) {
  return [d = std::move(d)](http::Response& response, http::Request&) { reply(response, 200, d->status()); };
}

void reply(http::Response& response, int status, const JsonObject& value) {
  response.setHeader("Content-Type", "application/json");
  response.setHeader("Cache-Control", "no-store");
  response.sendStatus(status);
  std::string text = jsonText(value);
  text += '\n';
  response.write(text);
}

JsonObject errorObject(std::string text) { return {{"error", std::move(text)}}; }
