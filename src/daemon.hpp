// The daemon: its record, its start (runDaemon), the route table with the
// guard in front of every route, the answer writer and the status report.
// Six files carry it; each part below names its file.
//
// Every change of the tunnel (an /up, a /down, a device that stopped on its
// own, the bring-down when serving ends) runs on one serial lane,
// `changes`: one at a time, in the order it was queued, each within a
// deadline that bounds every program it runs (changeTimeLimit), so that no
// change holds the lane longer. A change holds the daemon lock `mu` while it
// runs, but nothing waits on `mu` to be ordered: order comes from the lane
// alone. The status report never waits for a
// change: it reads `cur`, which a change replaces in one step, under a lock
// of its own held only for that step. `token` and `log` are fixed before
// serving starts and are read without any lock.
//
// To make another change (a route restore, say), queue it on the lane and
// let it hold `mu` while it works:
//   d->changes->post([weak = d->weak_from_this()] {
//     if (auto d = weak.lock()) { std::lock_guard hold(d->mu); ...; }
//   });
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapters/json_writer.hpp"
#include "adapters/tunnel_config.hpp"
#include "adapters/wireguard.hpp"
#include "common/error.hpp"
#include "http/executor.hpp"
#include "http/server.hpp"
#include "src/ipv4.hpp"
#include "src/link_reports.hpp"
#include "src/logger.hpp"
#include "src/platform.hpp"

inline constexpr const char* listenAddr = "127.0.0.1:51829";
// Also held, so that no other process can take the name localhost:51829
// where it resolves to IPv6 first; served like listenAddr.
inline constexpr const char* listenAddrIPv6 = "[::1]:51829";
inline constexpr const char* tokenHeader = "x-velmo-helper-token";
// The only Host values a request may name, byte for byte.
inline constexpr const char* acceptedHosts[] = {"127.0.0.1:51829", "localhost:51829"};
// Moves the token file, but only while the switch reads exactly "1".
inline constexpr const char* tokenFileVariable = "VELMO_HELPER_TOKEN_FILE";
// Moves the log file that the daemon follows, likewise.
inline constexpr const char* logFileVariable = "VELMO_HELPER_LOG_FILE";
// How long one change of the tunnel (an /up, a /down, a restore after the
// link came back) may take in all, the programs it runs included: past it the
// program running is killed and none is started, so the change fails and
// the lane moves on. Generous for a dozen honest ip, ifconfig or route runs.
inline constexpr std::chrono::milliseconds changeTimeLimit{60000};
// How long the route deletions of one bring-down may take. Best effort: the
// device's close takes the interface and every route through it away anyway.
inline constexpr std::chrono::milliseconds bringDownTimeLimit{10000};
// A token is 64 hex digits; the file is read no further than this, so that
// whoever can write it cannot make the daemon load any amount of data.
inline constexpr size_t tokenFileLimit = 4096;

// The one tunnel that is up. Created only when every step of bringing it up
// has succeeded; afterwards only its link state changes. A status report
// that is being built may keep it a moment after it went down (its device
// closed).
struct Tunnel {
  std::unique_ptr<TunnelDevice> dev;  // owns the TUN interface and the UDP transport
  std::string name;                   // the interface name the system gave, such as utun4
  TunnelConfig cfg;                   // the request as validated
  Ipv4Prefix prefix;                  // the tunnel's own address, host bits kept
  std::vector<Ipv4Prefix> routes;     // host bits cleared, in request order
  // The routes that went through the interface on this helper's account when
  // it came up (configureInterface's answer): the only ones bring-down deletes.
  std::vector<Ipv4Prefix> addedRoutes;
  std::chrono::system_clock::time_point since;  // when it came up
  std::uint64_t serial = 0;                     // tells this tunnel from later ones
  // What the engine reported of the interface's link (down, up again) and
  // the daemon has not acted on yet; shared with the engine's link hook.
  std::shared_ptr<LinkReports> linkReports = std::make_shared<LinkReports>();
  // The interface went down and its configuration is not back yet: the
  // status report says no tunnel is up meanwhile. Changed under mu; the
  // report reads it without.
  std::atomic<bool> linkDown{false};
  // When the address or routes were put back after a deletion, within the
  // last lossRestoreWindow; guarded by mu.
  std::vector<std::chrono::steady_clock::time_point> lossRestores{};
};

// Deletions of the tunnel's address or routes are undone at most this often
// within this window; one more means another program keeps deleting them
// (a VPN client, a network manager, an administrator), and the tunnel goes
// down rather than fight it.
inline constexpr size_t lossRestoreLimit = 3;
inline constexpr std::chrono::seconds lossRestoreWindow{60};

// The daemon record: one per process.
struct Daemon : std::enable_shared_from_this<Daemon> {
  // `engine` makes the tunnels and `commands` runs the host's programs that
  // configure them; both outlive the daemon. Each change may take
  // `changeLimit`.
  Daemon(std::string secret, int logFd, TunnelEngine& engine = wireguardEngine(),
         CommandRunner& commands = systemCommandRunner(),
         std::chrono::milliseconds changeLimit = changeTimeLimit)
      : token(std::move(secret)), log(logFd), engine_(engine), commands_(commands), changeLimit_(changeLimit) {}
  // Closes a tunnel left up without taking it down (its routes stay): its
  // device's threads log through `log` and must stop first.
  ~Daemon() { cur.reset(); }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // ---- the status report (status_report.cpp) ----
  // The status report: "version" and "up" always; "address", "interface" and
  // "since" while a tunnel is up; "rxBytes", "txBytes" and "lastHandshake"
  // from the device's peer counters when it answers and has a peer. Never
  // waits for a change: "up" is true only from the moment a tunnel is wholly
  // up until its bring-down begins, and not while its link is down, from a
  // reported deletion of its address or a route until they are back, nor
  // once its device stopped (then the report is that of no tunnel, since it
  // carries nothing). Safe from any thread.
  JsonObject status();

  // ---- bringing a tunnel up and down (tunnel_lifecycle.cpp) ----
  // Brings up the tunnel `request` asks for, in place of the one that is up.
  // Validation runs first, without the lock; a refusal changes nothing and is
  // returned unchanged. Then, holding `mu` until it returns: takes the current
  // tunnel down, creates the TUN interface, the device (configured and up) and
  // the interface's address, MTU and routes, stores the tunnel and logs
  // "up: <name> <address>, <n> route(s)". A failing step closes what was made
  // and leaves the daemon idle; its error reads "could not create the network
  // interface: ", "wireguard config: " or "could not set the address: " and
  // the cause, or the engine's error as it is for the name query and up.
  // All of it, the bring-down included, must be done within the change's
  // limit: past it the program running is killed and no other is started,
  // and the command's error says "the change timed out after 60s".
  Error up(TunnelConfig request);

  // Takes the current tunnel down, if any: the status report says "up":
  // false from the start; then deletes those of the routes it added that
  // still go through its interface, closes its device and logs "down:
  // <name>". The deletions get bringDownTimeLimit of their own, and within a
  // change no more than what is left of `change`. The caller holds `mu`.
  void downLocked();
  void downLocked(const Deadline& change);
  // The same, taking `mu`.
  void down();

  // A tunnel's device stopped on its own (its interface gone): logs why
  // behind "wireguard: " and takes that tunnel down, if it is still the
  // current one. Takes `mu`.
  void deviceStopped(std::uint64_t serial, const std::string& reason);

  // ---- a link that went down and came back (link_restore.cpp) ----
  // The link of tunnel `serial`'s interface went down or came back up, as its
  // linkReports gathered it; nothing if that tunnel is no longer the current
  // one. Going down (Linux and macOS take every route through the interface
  // away) logs "link: <name> went down; no tunnel until it comes back up"
  // and makes the status report say no tunnel is up. Coming back up
  // restores the interface (restoreInterface) and logs "link: <name> came
  // back up; restored " and what: the address, the MTU, the routes or
  // "nothing". When that fails the tunnel is taken down, as deviceStopped
  // does, after "link: <name> came back up but cannot be restored (<error>);
  // taking the tunnel down".
  //
  // An address or a route deleted while the link is up is put back the same
  // way (restoreInterface) and logged as "link: <name> lost its address or a
  // route; restored " and what, or nothing when all was still in place; a
  // failure takes the tunnel down after "link: <name> lost its address or a
  // route and cannot be restored (<error>); taking the tunnel down". A
  // deletion that would need its lossRestoreLimit+1th restoration within
  // lossRestoreWindow takes the tunnel down after "link: <name> keeps losing
  // its address or routes (restored <n> times within <s>s); taking the tunnel
  // down". Takes `mu`.
  void linkChanged(std::uint64_t serial);

  // ---- the record ----
  std::mutex mu;
  // The tunnel that is up; none while idle. Changed only while `mu` is held,
  // through setCurLocked; read under `mu`, or through current().
  std::shared_ptr<Tunnel> cur;
  const std::string token;  // may be empty: then every request is refused
  Logger log;
  // The serial lane of changes (see the top of this file). The device hooks
  // share it, so it outlives the daemon's last tunnel.
  const std::shared_ptr<http::Executor> changes = std::make_shared<http::Executor>(1);

 private:
  // ---- the current tunnel and the engine's hooks (tunnel_lifecycle.cpp) ----
  // The deadline of a change that starts now.
  Deadline changeDeadline() const { return Deadline::after(changeLimit_, "the change"); }
  // `cur` as it is now, without waiting for `mu`.
  std::shared_ptr<Tunnel> current();
  // Replaces `cur`; the caller holds `mu`.
  void setCurLocked(std::shared_ptr<Tunnel> tunnel);
  // The engine's error output: "wireguard: " and the message, on `log`.
  // Takes no lock of the daemon's, so the engine may call it at any time.
  EngineErrorLog engineLogHook();
  // Notes the stop in `reports` (the status report withdraws "up" at once)
  // and queues deviceStopped for tunnel `serial` on the lane (taking the
  // tunnel down closes the device, which waits for the thread that reports
  // the stop); that does nothing unless a shared_ptr owns the daemon.
  EngineStopHook engineStopHook(std::uint64_t serial, std::shared_ptr<LinkReports> reports);
  // Notes each link report of tunnel `serial` in `reports` and queues
  // linkChanged on the lane to act on them (the engine's thread must not wait
  // for `mu`, which a close of the device holds while it waits for that
  // thread); that does nothing unless a shared_ptr owns the daemon.
  EngineLinkHook engineLinkHook(std::uint64_t serial, std::shared_ptr<LinkReports> reports);
  // linkChanged's part for a deletion while the link is up; holds `mu`.
  void restoreLossLocked();

  TunnelEngine& engine_;
  CommandRunner& commands_;
  const std::chrono::milliseconds changeLimit_;
  std::uint64_t tunnelsMade_ = 0;  // guarded by mu
  std::mutex curMu_;               // held only to replace or copy `cur`
};

// ---- the start and the route table (daemon.cpp) ----
// Reads the token, has the logger follow the log file when standard error
// is that file, opens the control listeners (listenAddr, and listenAddrIPv6
// unless the system has no IPv6 loopback, which is logged) and serves until
// serving fails; then takes the tunnel down on the lane and returns the
// failure. Never returns success.
Error runDaemon();

// The token file: tokenPath, or the override while the test switch is "1".
std::string tokenFilePath();

// The service's log file, which the logger follows when standard error is
// that file (see Logger::follow): helperLogPath, or the override while the
// test switch is "1".
std::string logFilePath();

// Raises the soft limit on open descriptors to the hard limit, at most 10240:
// launchd starts a daemon with a soft limit of 256.
void raiseDescriptorLimit();

// How many control connections fit under a soft limit of `descriptors`: all
// but a reserve for the rest of the daemon (at least half of them), and at
// most 1024.
size_t connectionCap(size_t descriptors);

// How long each change of the tunnel may take: changeTimeLimit, except
// that while the test switch is "1", VELMO_HELPER_TEST_CHANGE_MS may shorten
// it (never lengthen it) to a whole number of milliseconds.
std::chrono::milliseconds changeLimitSetting();

// The control server's settings: the HTTP layer's defaults with the
// connection cap for the current descriptor limit, except that while the
// test switch is "1", VELMO_HELPER_TEST_IDLE_MS and
// VELMO_HELPER_TEST_PROGRESS_MS may shorten (never lengthen) the idle and
// progress limits to a whole number of milliseconds.
http::ServerSettings controlServerSettings();

// The route table: "/status", "/up" and "/down", each behind guard.
http::Routes handler(const std::shared_ptr<Daemon>& d);

// ---- the guard (guard.cpp) ----
// Admits a request none of whose Origin fields has a value, that names an
// accepted host exactly and presents the daemon's token (compared in
// constant time); answers 403 {"error":"refused"} or 401 {"error":"wrong
// token"} otherwise. Runs on the server's I/O thread, and so does `route`:
// a route that changes the tunnel defers that work to the lane.
http::Route guard(std::shared_ptr<Daemon> d, http::Route route);

// ---- answers and the status route (daemon.cpp) ----
// Writes the whole answer: JSON content type, no caching, the status, the
// value as compact JSON and one newline.
void reply(http::Response& response, int status, const JsonObject& value);

// The error object {"error": text}.
JsonObject errorObject(std::string text);

// The status report, answered on the I/O thread at once, also while a
// change runs.
http::Route statusRoute(std::shared_ptr<Daemon> d);

// ---- the routes that change the tunnel (tunnel_routes.cpp) ----
// The routes that change the tunnel: POST only. They run on the daemon's
// lane (see http::offLoop), in the order their requests were complete, and
// answer with the report as it stands when the answer is made, right after
// their own change: a device that stopped meanwhile (its interface deleted
// during /up, say) shows as no tunnel, though its bring-down is still queued.
http::Route upRoute(std::shared_ptr<Daemon> d);
http::Route downRoute(std::shared_ptr<Daemon> d);
