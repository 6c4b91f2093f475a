// The daemon: its record, its start (runDaemon), the route table with the
// guard in front of every route, the answer writer and the status report.
//
// One lock, `mu`, guards the current tunnel. `status` takes it for the whole
// report; bringing a tunnel up or down holds it; nothing that holds it calls
// `status` (the lock is not re-entrant). `token` and `log` are fixed before
// serving starts and are read without the lock.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapters/http.hpp"
#include "adapters/json_writer.hpp"
#include "adapters/wireguard.hpp"
#include "common/error.hpp"
#include "src/ipv4.hpp"
#include "src/logger.hpp"
#include "src/tunnel_config.hpp"

inline constexpr const char* listenAddr = "127.0.0.1:51829";
inline constexpr const char* tokenHeader = "x-velmo-helper-token";
// The only Host values a request may name, byte for byte.
inline constexpr const char* acceptedHosts[] = {"127.0.0.1:51829", "localhost:51829"};
// Moves the token file, but only while the switch reads exactly "1".
inline constexpr const char* tokenFileVariable = "VELMO_HELPER_TOKEN_FILE";
inline constexpr const char* testSwitchVariable = "VELMO_HELPER_TEST";

// The one tunnel that is up. Created only when every step of bringing it up
// has succeeded; never changed afterwards.
struct Tunnel {
  std::unique_ptr<TunnelDevice> dev;  // owns the TUN interface and the UDP transport
  std::string name;                   // the interface name the system gave, such as utun4
  TunnelConfig cfg;                   // the request as validated
  Ipv4Prefix prefix;                  // the tunnel's own address, host bits kept
  std::vector<Ipv4Prefix> routes;     // host bits cleared, in request order
  std::chrono::system_clock::time_point since;  // when it came up
};

// The daemon record: one per process.
struct Daemon {
  Daemon(std::string secret, int logFd) : token(std::move(secret)), log(logFd) {}
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The status report: "version" and "up" always; "address", "interface" and
  // "since" while a tunnel is up; "rxBytes", "txBytes" and "lastHandshake"
  // from the device's get text when it answers. Takes `mu`.
  JsonObject status();

  // Takes the current tunnel down, if any: deletes its routes, closes its
  // device and logs "down: <name>". The caller holds `mu`.
  void downLocked();

  std::mutex mu;
  std::unique_ptr<Tunnel> cur;  // none while idle; guarded by mu
  const std::string token;      // may be empty: then every request is refused
  Logger log;
};

// Reads the token, opens the control listener and serves until serving fails;
// then takes the tunnel down and returns the failure. Never returns success.
Error runDaemon();

// The token file: tokenPath, or the override while the test switch is "1".
std::string tokenFilePath();

// The route table: "/status", "/up" and "/down", each behind guard.
http::Routes handler(const std::shared_ptr<Daemon>& d);

// Admits a request that carries no Origin, names an accepted host exactly and
// presents the daemon's token (compared in constant time); answers 403
// {"error":"refused"} or 401 {"error":"wrong token"} otherwise.
http::Route guard(std::shared_ptr<Daemon> d, http::Route route);

// Writes the whole answer: JSON content type, no caching, the status, the
// value as compact JSON and one newline.
void reply(http::Response& response, int status, const JsonObject& value);

// The error object {"error": text}.
JsonObject errorObject(std::string text);

// The routes that change the tunnel: POST only.
http::Route upRoute(std::shared_ptr<Daemon> d);
http::Route downRoute(std::shared_ptr<Daemon> d);
