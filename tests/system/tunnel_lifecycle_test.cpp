// The built helper bringing real tunnels up and down through its control
// interface, with wireguard-go at the far end. The helper runs in a network
// namespace of the test's own and the peer in another (see wireguard_peer.hpp).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/support/raw_http.hpp"
#include "tests/system/control_requests.hpp"
#include "tests/system/netns.hpp"
#include "tests/system/wireguard_peer.hpp"

using namespace std::chrono_literals;
using systemtest::kIdle;
using systemtest::NetNamespace;
using systemtest::Ran;
using systemtest::runIn;
using systemtest::TempFile;
using systemtest::WireguardPeer;

namespace {

constexpr const char* kToken = "6b1f0e2d3c4a59687f8e9dacbbcad9e8f7061524334251607f8e9dacbbcad9e8";

std::string request(const std::string& method, const std::string& path, const std::string& body = "") {
  return systemtest::controlRequest(method, path, kToken, body);
}

// The status report in an answer body; null when the body is not one.
nlohmann::json report(const rawhttp::Response& r) {
  nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || r.body.empty() || r.body.back() != '\n') return nullptr;
  if (!body.contains("up") || body["version"] != "2026.12.7") return nullptr;
  return body;
}

size_t occurrences(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

// Which tunnel a report shows, if any: its counters left out.
nlohmann::json tunnelShown(nlohmann::json report) {
  for (const char* counter : {"rxBytes", "txBytes", "lastHandshake"}) report.erase(counter);
  return report;
}

class TunnelLifecycle : public ::testing::Test {
 protected:
  TunnelLifecycle() : app_("tunnel"), peer_(app_), token_(kToken), daemon_(app_, token_.path()) {}

  // A tunnel request to the peer, routing `routes` through the tunnel.
  std::string tunnelBody(const std::vector<std::string>& routes, int mtu = 1420) const {
    nlohmann::json body = {
        {"privateKey", peer_.appPrivateKey()},
        {"address", "10.99.0.2/24"},
        {"mtu", mtu},
        {"peer",
         {{"publicKey", peer_.publicKey()}, {"endpoint", WireguardPeer::endpoint}, {"allowedIPs", routes},
          {"keepalive", 25}}},
    };
    return body.dump();
  }

  rawhttp::Response exchange(const std::string& bytes) { return systemtest::answerTo(daemon_.connect(), bytes); }

  std::string log() { return daemon_.process().err(); }
  // The log lines reach the test a moment after the answer: wait for them.
  bool logged(const std::string& text) { return daemon_.process().waitForStderr(text); }

  // Whether the helper's namespace has a link or a route that names `word`.
  bool appNetworkMentions(const std::string& word) {
    auto links = runIn(app_, {"ip", "-o", "link"});
    auto routes = runIn(app_, {"ip", "route"});
    return links.out.find(word) != std::string::npos || routes.out.find(word) != std::string::npos;
  }

  // Brings up a tunnel routing `routes` and sees it carry a ping; its report.
  nlohmann::json upAndCarrying(const std::vector<std::string>& routes) {
    auto up = exchange(request("POST", "/up", tunnelBody(routes)));
    if (up.status != 200) throw std::runtime_error("/up answered " + up.body);
    if (!pingThroughTunnel()) throw std::runtime_error("no ping through the tunnel: " + peer_.show());
    return report(up);
  }

  bool pingThroughTunnel() {
    return runIn(app_, {"ping", "-c", "3", "-i", "0.2", "-W", "2", "-w", "10", WireguardPeer::tunnelAddress})
               .status == 0;
  }

  NetNamespace app_;
  WireguardPeer peer_;
  TempFile token_;
  systemtest::Daemon daemon_;
};

}  // namespace

TEST_F(TunnelLifecycle, UpPingStatusReplaceDown) {
  auto asked = std::chrono::system_clock::now();
  auto up = exchange(request("POST", "/up", tunnelBody({"10.99.0.0/24"})));
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.field("Content-Type"), "application/json");
  nlohmann::json first = report(up);
  ASSERT_TRUE(first.is_object()) << up.body;
  EXPECT_EQ(first["up"], true);
  EXPECT_EQ(first["address"], "10.99.0.2/24");
  std::string name = first["interface"];
  EXPECT_TRUE(std::regex_match(name, std::regex("utun[0-9]+"))) << name;
  std::string since = first["since"];
  ASSERT_TRUE(std::regex_match(since, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << since;
  std::tm utc{};
  strptime(since.c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc);
  auto cameUp = std::chrono::system_clock::from_time_t(timegm(&utc));
  EXPECT_GE(cameUp, std::chrono::floor<std::chrono::seconds>(asked));
  EXPECT_LE(cameUp, std::chrono::system_clock::now());
  EXPECT_TRUE(logged(" up: " + name + " 10.99.0.2/24, 1 route(s)\n")) << log();

  // The interface carries the request's address and MTU and the one route.
  auto address = runIn(app_, {"ip", "-o", "address", "show", "dev", name});
  EXPECT_NE(address.out.find("inet 10.99.0.2/24"), std::string::npos) << address.out;
  EXPECT_NE(runIn(app_, {"ip", "-o", "link", "show", name}).out.find("mtu 1420"), std::string::npos);
  EXPECT_NE(runIn(app_, {"ip", "route"}).out.find("10.99.0.0/24 dev " + name), std::string::npos);

  ASSERT_TRUE(pingThroughTunnel()) << peer_.show();
  nlohmann::json live = report(exchange(request("GET", "/status")));
  ASSERT_TRUE(live.is_object());
  EXPECT_EQ(live["interface"], name);
  EXPECT_GT(live.value("rxBytes", int64_t{0}), 0) << live;
  EXPECT_GT(live.value("txBytes", int64_t{0}), 0) << live;
  EXPECT_GT(live.value("lastHandshake", int64_t{0}), 0) << live;

  // A refused request leaves the tunnel as it is and logs nothing.
  std::string before = log();
  auto refused = exchange(request("POST", "/up", tunnelBody({"10.99.0.0/24"}, 1500)));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "{\"error\":\"MTU must be 1280-1420\"}\n");
  EXPECT_EQ(report(exchange(request("GET", "/status")))["interface"], name);
  EXPECT_EQ(log(), before);

  // A valid one replaces the tunnel: the old one is down before the new one
  // exists. Bytes after the request's JSON value are not read.
  auto replaced = exchange(request("POST", "/up", tunnelBody({"10.99.0.0/24", "10.98.0.0/16"}) + "}{ trailing"));
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  std::string second = report(replaced)["interface"];
  ASSERT_TRUE(logged(" up: " + second + " 10.99.0.2/24, 2 route(s)\n")) << log();
  std::string replacing = log().substr(before.size());
  size_t down = replacing.find(" down: " + name + "\n");
  size_t upAgain = replacing.find(" up: " + second + " 10.99.0.2/24, 2 route(s)\n");
  ASSERT_NE(down, std::string::npos) << replacing;
  ASSERT_NE(upAgain, std::string::npos) << replacing;
  EXPECT_LT(down, upAgain);
  EXPECT_NE(runIn(app_, {"ip", "route"}).out.find("10.98.0.0/16 dev " + second), std::string::npos);
  EXPECT_TRUE(pingThroughTunnel()) << peer_.show();

  auto taken = exchange(request("POST", "/down"));
  EXPECT_EQ(taken.status, 200);
  EXPECT_EQ(taken.body, kIdle);
  EXPECT_TRUE(logged(" down: " + second + "\n"));
  EXPECT_FALSE(appNetworkMentions("utun")) << "interface or routes left behind";
}

// The counters of /status are the engine's: every byte of every WireGuard
// message sent and received, handshakes and keepalives included, the same
// figures as the peer's own (crossed: what one sends the other receives);
// and the handshake's time in whole seconds. Known traffic moves them by
// exactly its messages: 32 bytes around each inner packet padded to 16.
TEST_F(TunnelLifecycle, StatusCountsEveryMessageAndTheHandshakeSecond) {
  const auto asked = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  ASSERT_EQ(exchange(request("POST", "/up", tunnelBody({"10.99.0.0/24"}))).status, 200);
  // The persistent keepalive, due at once, starts the handshake.
  auto status = [&] { return report(exchange(request("GET", "/status"))); };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  nlohmann::json live = status();
  while (live.value("lastHandshake", int64_t{0}) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    live = status();
  }
  const auto seen = std::chrono::system_clock::now();
  const int64_t handshake = live.value("lastHandshake", int64_t{0});
  ASSERT_NE(handshake, 0) << live << log();
  EXPECT_GE(handshake, asked.time_since_epoch().count());
  EXPECT_LE(handshake, std::chrono::duration_cast<std::chrono::seconds>(seen.time_since_epoch()).count());
  // The peer's record of the same handshake: "<key>\t<seconds>".
  const std::string peerHandshake = peer_.show("latest-handshakes");
  const int64_t peerSeconds = std::stoll(peerHandshake.substr(peerHandshake.find('\t') + 1));
  EXPECT_LE(std::abs(handshake - peerSeconds), 1) << peerHandshake;

  // Settled: nothing in flight (the handshake's keepalive has landed).
  auto counters = [&] {
    nlohmann::json now = status();
    return std::pair{now.value("rxBytes", int64_t{-1}), now.value("txBytes", int64_t{-1})};
  };
  auto settled = [&] {
    auto last = counters();
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(250ms);
      const auto now = counters();
      if (now == last) return now;
      last = now;
    }
    return last;
  };
  // The peer's "<key>\t<received>\t<sent>".
  auto peerTransfer = [&] {
    std::istringstream fields(peer_.show("transfer"));
    std::string key;
    int64_t received = -1, sent = -1;
    fields >> key >> received >> sent;
    return std::pair{received, sent};
  };
  const auto [rx, tx] = settled();
  EXPECT_GT(rx, 0);
  EXPECT_EQ(std::pair(tx, rx), peerTransfer()) << "the app's (sent, received) against the peer's (received, sent)";

  // To the peer: 7 UDP datagrams of 100 bytes (inner 128, message 160) to a
  // socket that takes them without answer; then 4 pings of 56 bytes each way
  // (inner 84, padded 96, message 128).
  auto message = [](std::size_t inner) { return int64_t(32 + (inner + 15) / 16 * 16); };
  int sink = -1;
  std::thread([&] {
    if (!peer_.ns().enter()) return;
    sink = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(9999);
    if (::bind(sink, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::close(std::exchange(sink, -1));
  }).join();
  ASSERT_GE(sink, 0);
  bool sent = false;
  std::thread([&] {
    if (!app_.enter()) return;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9999);
    ::inet_pton(AF_INET, WireguardPeer::tunnelAddress, &to.sin_addr);
    const std::string payload(100, 'u');
    int ok = 0;
    for (int i = 0; i < 7; ++i) {
      ok += ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 100;
    }
    ::close(fd);
    sent = ok == 7;
  }).join();
  ASSERT_TRUE(sent);
  const Ran pings = runIn(app_, {"ping", "-c", "4", "-i", "0.2", "-s", "56", "-W", "2", "-w", "10",
                                 WireguardPeer::tunnelAddress});
  EXPECT_EQ(pings.status, 0) << pings.out;
  std::array<char, 256> got;
  int datagrams = 0;
  while (::recv(sink, got.data(), got.size(), MSG_DONTWAIT) == 100) ++datagrams;
  ::close(sink);
  EXPECT_EQ(datagrams, 7);

  const auto [rxAfter, txAfter] = settled();
  EXPECT_EQ(rxAfter - rx, 4 * message(20 + 8 + 56));
  EXPECT_EQ(txAfter - tx, 7 * message(20 + 8 + 100) + 4 * message(20 + 8 + 56));
  EXPECT_EQ(std::pair(txAfter, rxAfter), peerTransfer()) << "the app's (sent, received) against the peer's (received, sent)";
  EXPECT_EQ(status().value("lastHandshake", int64_t{0}), handshake) << "no second handshake";
  EXPECT_EQ(exchange(request("POST", "/down")).body, kIdle);
}

// While the tunnel is up, `wg show` reads it from the helper's configuration
// socket; `wg set` is refused and changes nothing; /down removes the socket.
TEST_F(TunnelLifecycle, WgShowReadsTheTunnelAndCannotChangeIt) {
  auto up = exchange(request("POST", "/up", tunnelBody({"10.99.0.0/24"})));
  ASSERT_EQ(up.status, 200) << up.body;
  std::string name = report(up)["interface"];
  const std::string socketPath = daemon_.runFolder() + "/" + name + ".sock";
  ASSERT_TRUE(std::filesystem::is_socket(socketPath)) << log();
  EXPECT_EQ(std::filesystem::status(socketPath).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_TRUE(pingThroughTunnel()) << peer_.show();

  auto wg = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "wg");
    return runIn(app_, systemtest::withRunFolder(daemon_.runFolder(), args));
  };
  auto shown = wg({"show", name});
  ASSERT_EQ(shown.status, 0) << shown.out;
  EXPECT_NE(shown.out.find("peer: " + peer_.publicKey() + "\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("endpoint: " + std::string(WireguardPeer::endpoint) + "\n"), std::string::npos)
      << shown.out;
  EXPECT_TRUE(std::regex_search(shown.out, std::regex("latest handshake: (Now|[0-9]+ seconds? ago)"))) << shown.out;
  EXPECT_TRUE(std::regex_search(shown.out, std::regex("transfer: [0-9.]+ [KMG]?i?B received, [0-9.]+ [KMG]?i?B sent")))
      << shown.out;
  EXPECT_NE(shown.out.find("private key: (hidden)"), std::string::npos) << shown.out;

  auto removal = wg({"set", name, "peer", peer_.publicKey(), "remove"});
  EXPECT_NE(removal.status, 0) << "wg set was accepted";
  auto listenPort = wg({"set", name, "listen-port", "40000"});
  EXPECT_NE(listenPort.status, 0) << "wg set was accepted";
  EXPECT_NE(wg({"show", name, "peers"}).out.find(peer_.publicKey()), std::string::npos) << "the peer went";
  EXPECT_EQ(wg({"show", name, "listen-port"}).out.find("40000"), std::string::npos) << "the port changed";
  EXPECT_TRUE(pingThroughTunnel()) << peer_.show();

  ASSERT_EQ(exchange(request("POST", "/down")).status, 200);
  EXPECT_FALSE(std::filesystem::exists(socketPath)) << "socket left after /down";
}

// A route the system already has (here a blackhole) passes validation;
// adding it fails.
TEST_F(TunnelLifecycle, FailingRouteAdditionClosesTheDeviceAndLeavesTheHelperIdle) {
  ASSERT_EQ(exchange(request("POST", "/up", tunnelBody({"10.99.0.0/24"}))).status, 200);
  ASSERT_TRUE(logged(" route(s)\n"));
  std::string before = log();
  ASSERT_EQ(runIn(app_, {"ip", "route", "add", "blackhole", "10.98.0.0/16"}).status, 0);

  auto failed = exchange(request("POST", "/up", tunnelBody({"10.97.0.0/16", "10.98.0.0/16"})));
  EXPECT_EQ(failed.status, 400);
  nlohmann::json error = nlohmann::json::parse(failed.body);
  std::smatch match;
  std::string text = error["error"];
  ASSERT_TRUE(std::regex_match(text, match,
                               std::regex("could not set the address: /sbin/ip \\[route add 10\\.98\\.0\\.0/16 dev "
                                          "(utun[0-9]+)\\]: exit status 2 RTNETLINK answers: File exists\n")))
      << text;
  EXPECT_EQ(report(exchange(request("GET", "/status"))), nlohmann::json::parse(kIdle));
  EXPECT_FALSE(appNetworkMentions("utun")) << "the device was not closed";
  EXPECT_TRUE(logged(" down: ")) << "the tunnel that was up went down first";
  EXPECT_EQ(log().find(" up: ", before.size()), std::string::npos) << log();
}

// Several connections change and read the tunnel at once: every answer is
// one its request may get (a report shows whatever is up by the time it is
// built: the idle one, or this tunnel's), nothing deadlocks, and the changes
// happen one at a time: the log alternates "up: X" and "down: X".
TEST_F(TunnelLifecycle, ConcurrentRequestsAreServedOneChangeAtATime) {
  struct Kind {
    std::string bytes;
    int status;  // 200: a status report; 400: the MTU refusal
  };
  const std::vector<Kind> kinds = {{request("POST", "/up", tunnelBody({"10.99.0.0/24"})), 200},
                                   {request("GET", "/status"), 200},
                                   {request("POST", "/up", tunnelBody({"10.99.0.0/24"}, 1500)), 400},
                                   {request("POST", "/down"), 200},
                                   {request("GET", "/status"), 200}};
  const auto rightAnswer = [](const Kind& kind, const rawhttp::Response& r) {
    if (r.status != kind.status) return false;
    if (kind.status == 400) return r.body == "{\"error\":\"MTU must be 1280-1420\"}\n";
    if (r.body == kIdle) return true;
    nlohmann::json body = report(r);
    return body.is_object() && body["up"] == true && body["address"] == "10.99.0.2/24" &&
           std::regex_match(body.value("interface", ""), std::regex("utun[0-9]+"));
  };
  std::atomic<int> answered{0};
  std::vector<std::string> wrong(4);
  std::vector<std::thread> clients;
  for (int client = 0; client < 4; ++client) {
    clients.emplace_back([&, client] {
      for (int i = 0; i < 8; ++i) {
        const Kind& kind = kinds[(client + i) % kinds.size()];
        auto r = rawhttp::Connection(daemon_.connect()).exchange(kind.bytes, 30s);
        if (!r || !rightAnswer(kind, *r)) {  // one wrong answer is enough; a stuck helper would make the rest wait
          wrong[client] = r ? std::to_string(r->status) + " " + r->body : "no answer";
          return;
        }
        ++answered;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(answered, 32) << wrong[0] << wrong[1] << wrong[2] << wrong[3];

  EXPECT_EQ(exchange(request("POST", "/down")).body, kIdle);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (occurrences(log(), " up: ") != occurrences(log(), " down: ") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  const std::string all = log();
  const std::regex change(" (up|down): (utun[0-9]+)");
  std::string up;  // the interface up at this point of the log
  int ups = 0;
  for (auto it = std::sregex_iterator(all.begin(), all.end(), change); it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[2];
    if ((*it)[1] == "up") {
      EXPECT_EQ(up, "") << name << " came up while " << up << " was up:\n" << all;
      ++ups;
      up = name;
    } else {
      EXPECT_EQ(name, up) << "down of " << name << " while " << up << " was up:\n" << all;
      up.clear();
    }
  }
  EXPECT_GT(ups, 0);
  EXPECT_EQ(up, "") << "left up:\n" << all;
  EXPECT_EQ(all.find("wireguard: "), std::string::npos) << all;
  EXPECT_FALSE(appNetworkMentions("utun"));
}

TEST_F(TunnelLifecycle, AVanishedInterfaceTakesTheTunnelDownAndTheNextUpWorks) {
  auto up = exchange(request("POST", "/up", tunnelBody({"10.99.0.0/24", "10.98.0.0/16"})));
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string name = report(up)["interface"];
  ASSERT_TRUE(pingThroughTunnel()) << peer_.show();

  ASSERT_EQ(runIn(app_, {"ip", "link", "del", name}).status, 0);
  ASSERT_TRUE(logged(" down: " + name + "\n")) << log();
  // The TUN read or the link watcher, whichever notices first, gives the reason.
  EXPECT_NE(log().find("wireguard: the device stopped ("), std::string::npos) << log();
  EXPECT_EQ(exchange(request("GET", "/status")).body, kIdle);
  EXPECT_FALSE(appNetworkMentions(name)) << "a route of the tunnel remains";

  auto again = exchange(request("POST", "/up", tunnelBody({"10.99.0.0/24"})));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_TRUE(pingThroughTunnel()) << peer_.show();
  EXPECT_EQ(exchange(request("POST", "/down")).body, kIdle);
}

// A route into the tunnel that covers the peer's endpoint (more specific than
// the route the endpoint was reached by) leaves the engine's own datagrams on
// their path: the tunnel carries traffic, the helper stays idle, and it keeps
// doing so when that path moves to another interface and gateway. /down
// leaves the system's routes and rules as they were.
TEST_F(TunnelLifecycle, ARouteCoveringTheEndpointKeepsTheTunnelWorking) {
  // IPv6 routes are left out: a new link's own address comes when the
  // system gets round to it.
  auto table = [&] {
    return runIn(app_, {"ip", "-4", "route", "show", "table", "all"}).out + runIn(app_, {"ip", "-4", "rule"}).out +
           runIn(app_, {"ip", "-6", "rule"}).out;
  };
  auto withoutTunnel = [](const std::string& text) {
    std::string kept;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("utun") == std::string::npos) kept += line + "\n";
    }
    return kept;
  };
  auto up = exchange(request("POST", "/up", tunnelBody({"10.99.0.0/24", "10.250.0.0/25"})));
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string name = report(up)["interface"];
  auto via = runIn(app_, {"ip", "route", "get", "10.250.0.2"}).out;
  ASSERT_NE(via.find("dev " + name), std::string::npos) << "the route does not cover the endpoint: " << via;
  ASSERT_TRUE(pingThroughTunnel()) << peer_.show() << log();

  auto cpuTicks = [pid = daemon_.process().pid()] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::vector<std::string> field{std::istream_iterator<std::string>(fields), {}};
    return std::stol(field.at(11)) + std::stol(field.at(12));  // utime and stime
  };
  const long before = cpuTicks();
  std::this_thread::sleep_for(5s);
  const long idle = cpuTicks() - before;
  std::cout << "helper CPU over 5 idle seconds: " << idle << " ticks\n";
  EXPECT_LE(idle, 20) << "the helper is busy while idle";
  EXPECT_EQ(log().find("routing loop"), std::string::npos) << log();

  // The endpoint's network now lies behind a gateway on a second link.
  const NetNamespace& peerSide = peer_.ns();
  ASSERT_EQ(runIn(peerSide, {"ip", "link", "add", "veth-app2", "netns", app_.name(), "type", "veth", "peer", "name",
                             "veth-peer2", "netns", peerSide.name()})
                .status,
            0);
  for (const auto& [ns, command] : std::vector<std::pair<const NetNamespace*, std::vector<std::string>>>{
           {&app_, {"ip", "address", "add", "10.251.0.1/24", "dev", "veth-app2"}},
           {&app_, {"ip", "link", "set", "veth-app2", "up"}},
           {&peerSide, {"ip", "address", "add", "10.251.0.2/24", "dev", "veth-peer2"}},
           {&peerSide, {"ip", "link", "set", "veth-peer2", "up"}},
           {&app_, {"ip", "route", "del", "10.250.0.0/24", "dev", "veth-app"}},
           {&app_, {"ip", "route", "add", "10.250.0.0/24", "via", "10.251.0.2", "dev", "veth-app2"}}}) {
    ASSERT_EQ(runIn(*ns, command).status, 0) << command[1] << " " << command[2];
  }
  const std::string moved = table();
  EXPECT_TRUE(pingThroughTunnel()) << peer_.show() << log();
  EXPECT_NE(peer_.show().find("endpoint: 10.251.0.1:"), std::string::npos) << "the path did not move: " << peer_.show();

  ASSERT_EQ(exchange(request("POST", "/down")).body, kIdle);
  EXPECT_EQ(table(), withoutTunnel(moved)) << "routes or rules left behind";
  EXPECT_FALSE(appNetworkMentions("utun"));
}

// Taking the interface down takes its routes away. While it is down no tunnel
// is reported; once it is back, the helper puts the routes back within 2 s
// and the tunnel carries traffic again.
TEST_F(TunnelLifecycle, TheRoutesComeBackWhenTheInterfaceGoesDownAndUp) {
  const nlohmann::json working = upAndCarrying({"10.99.0.0/24", "10.98.0.0/16"});
  const std::string name = working["interface"];

  ASSERT_EQ(runIn(app_, {"ip", "link", "set", name, "down"}).status, 0);
  ASSERT_TRUE(logged(" link: " + name + " went down; no tunnel until it comes back up\n")) << log();
  EXPECT_EQ(exchange(request("GET", "/status")).body, kIdle);
  EXPECT_FALSE(appNetworkMentions("dev " + name)) << "the kernel left a route";
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(exchange(request("GET", "/status")).body, kIdle);

  ASSERT_EQ(runIn(app_, {"ip", "link", "set", name, "up"}).status, 0);
  const auto back = std::chrono::steady_clock::now();
  auto routesBack = [&] {
    std::string routes = runIn(app_, {"ip", "route"}).out;
    return routes.find("10.99.0.0/24 dev " + name) != std::string::npos &&
           routes.find("10.98.0.0/16 dev " + name) != std::string::npos;
  };
  while (!routesBack() && std::chrono::steady_clock::now() < back + 2s) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(routesBack()) << runIn(app_, {"ip", "route"}).out << log();
  EXPECT_TRUE(logged(" link: " + name + " came back up; restored route(s) 10.99.0.0/24 10.98.0.0/16\n")) << log();

  auto pingOnce = [&] {
    return runIn(app_, {"ping", "-c", "1", "-W", "1", WireguardPeer::tunnelAddress}).status == 0;
  };
  bool passed = pingOnce();
  while (!passed && std::chrono::steady_clock::now() < back + 5s) passed = pingOnce();
  EXPECT_TRUE(passed) << "no ping within 5 s of the link's return; " << peer_.show();
  nlohmann::json restored = report(exchange(request("GET", "/status")));
  EXPECT_EQ(restored["up"], true) << restored;
  EXPECT_EQ(restored["interface"], name);
  EXPECT_EQ(restored["since"], working["since"]) << "the same tunnel";

  EXPECT_EQ(exchange(request("POST", "/down")).body, kIdle);
  EXPECT_FALSE(appNetworkMentions("utun"));
}

// A route of the tunnel that another program takes while the link is down
// stays that program's; the tunnel cannot carry its traffic any more, so it
// goes down, and the next /up works.
TEST_F(TunnelLifecycle, ARouteClaimedWhileTheLinkIsDownIsLeftAloneAndTheTunnelGoesDown) {
  auto up = exchange(request("POST", "/up", tunnelBody({"10.99.0.0/24", "10.98.0.0/16"})));
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string name = report(up)["interface"];

  ASSERT_EQ(runIn(app_, {"ip", "link", "set", name, "down"}).status, 0);
  ASSERT_TRUE(logged(" link: " + name + " went down")) << log();
  ASSERT_EQ(runIn(app_, {"ip", "route", "add", "10.98.0.0/16", "via", "10.250.0.2"}).status, 0);
  ASSERT_EQ(runIn(app_, {"ip", "link", "set", name, "up"}).status, 0);

  EXPECT_TRUE(logged(" link: " + name + " came back up but cannot be restored (/sbin/ip [route add 10.98.0.0/16 dev " +
                     name + "]: exit status 2 RTNETLINK answers: File exists); taking the tunnel down\n"))
      << log();
  ASSERT_TRUE(logged(" down: " + name + "\n")) << log();
  EXPECT_EQ(exchange(request("GET", "/status")).body, kIdle);
  EXPECT_EQ(runIn(app_, {"ip", "-4", "route", "show", "exact", "10.98.0.0/16"}).out,
            "10.98.0.0/16 via 10.250.0.2 dev veth-app \n");
  EXPECT_FALSE(appNetworkMentions(name));

  auto again = exchange(request("POST", "/up", tunnelBody({"10.99.0.0/24"})));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_TRUE(pingThroughTunnel()) << peer_.show();
  EXPECT_EQ(exchange(request("POST", "/down")).body, kIdle);
}

// Another program deleting a route of the tunnel's (`ip route del`) while its
// link stays up: the helper puts it back at once, and the tunnel keeps
// carrying traffic. One that keeps deleting it is not fought for ever: the
// fourth deletion within a minute takes the tunnel down.
TEST_F(TunnelLifecycle, ADeletedRouteComesBackAndDeletionsThatKeepComingTakeTheTunnelDown) {
  const nlohmann::json working = upAndCarrying({"10.99.0.0/24", "10.98.0.0/16"});
  const std::string name = working["interface"];

  auto deleteRoute = [&] {
    return runIn(app_, {"ip", "route", "del", "10.98.0.0/16", "dev", name}).status == 0;
  };
  auto routeBack = [&] {
    return runIn(app_, {"ip", "-4", "route", "show", "exact", "10.98.0.0/16", "dev", name}).out != "";
  };
  for (int deletion = 1; deletion <= 3; ++deletion) {
    SCOPED_TRACE("deletion " + std::to_string(deletion));
    ASSERT_TRUE(deleteRoute());
    const auto deleted = std::chrono::steady_clock::now();
    while (!routeBack() && std::chrono::steady_clock::now() < deleted + 2s) std::this_thread::sleep_for(5ms);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - deleted);
    ASSERT_TRUE(routeBack()) << runIn(app_, {"ip", "route"}).out << log();
    std::cout << "route back " << took.count() << " ms after its deletion\n";
    const std::string restored = " link: " + name + " lost its address or a route; restored route(s) 10.98.0.0/16\n";
    ASSERT_TRUE(daemon_.process().waitForStderr(restored)) << log();
    EXPECT_EQ(occurrences(log(), restored), size_t(deletion)) << log();
    EXPECT_EQ(tunnelShown(report(exchange(request("GET", "/status")))), tunnelShown(working));
  }
  EXPECT_TRUE(pingThroughTunnel()) << peer_.show();

  ASSERT_TRUE(deleteRoute());
  const auto deleted = std::chrono::steady_clock::now();
  ASSERT_TRUE(logged(" link: " + name +
                     " keeps losing its address or routes (restored 3 times within 60s); taking the tunnel down\n"))
      << log();
  ASSERT_TRUE(logged(" down: " + name + "\n")) << log();
  std::cout << "down "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - deleted).count()
            << " ms after the fourth deletion (as the test saw the log)\n";
  EXPECT_EQ(exchange(request("GET", "/status")).body, kIdle);
  EXPECT_FALSE(appNetworkMentions(name));
}

// Another program deleting the tunnel's address (`ip address del`), which on
// Linux takes every route through the interface along: the helper puts the
// address and the routes back, and the tunnel carries traffic again.
TEST_F(TunnelLifecycle, ADeletedAddressComesBackWithItsRoutes) {
  const nlohmann::json working = upAndCarrying({"10.99.0.0/24", "10.98.0.0/16"});
  const std::string name = working["interface"];

  ASSERT_EQ(runIn(app_, {"ip", "address", "del", "10.99.0.2/24", "dev", name}).status, 0);
  const auto deleted = std::chrono::steady_clock::now();
  auto allBack = [&] {
    const std::string routes = runIn(app_, {"ip", "-4", "route"}).out;
    return runIn(app_, {"ip", "-o", "-4", "address", "show", "dev", name}).out.find("inet 10.99.0.2/24") !=
               std::string::npos &&
           routes.find("10.99.0.0/24 dev " + name) != std::string::npos &&
           routes.find("10.98.0.0/16 dev " + name) != std::string::npos;
  };
  while (!allBack() && std::chrono::steady_clock::now() < deleted + 2s) std::this_thread::sleep_for(5ms);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - deleted);
  ASSERT_TRUE(allBack()) << runIn(app_, {"ip", "address"}).out << runIn(app_, {"ip", "route"}).out << log();
  std::cout << "address and routes back " << took.count() << " ms after the address's deletion\n";
  EXPECT_TRUE(logged(" link: " + name + " lost its address or a route; restored address 10.99.0.2/24") ) << log();
  EXPECT_TRUE(pingThroughTunnel()) << peer_.show();
  EXPECT_EQ(tunnelShown(report(exchange(request("GET", "/status")))), tunnelShown(working));
  EXPECT_EQ(exchange(request("POST", "/down")).body, kIdle);
  EXPECT_FALSE(appNetworkMentions("utun"));
}

// A device that stops while /up is under way (its interface deleted from
// outside just after the last route went in) is answered as it is: no
// tunnel. Here a stand-in for ip(8) runs the real one and then deletes the
// interface, and waits for the helper to see it before handing back.
TEST(TunnelUpAnswer, ADeviceThatStopsDuringUpIsAnsweredAsStopped) {
  NetNamespace ns("upstop");
  TempFile token(kToken);
  systemtest::TempFolder folder;
  const std::string standIn = folder.path() + "/ip", real = folder.path() + "/real-ip";
  {
    std::ofstream script(standIn);
    script << "#!/bin/sh\n"
           << real << " \"$@\" || exit\n"
           << "if [ \"$1 $2 $3\" = \"route add 10.96.0.0/16\" ]; then\n"
           << "  " << real << " link del dev \"$5\"\n"
           << "  /bin/sleep 0.5\n"
           << "fi\n";
  }
  std::filesystem::permissions(standIn, std::filesystem::perms::owner_all);
  std::ofstream(real).close();
  systemtest::Daemon daemon(
      ns, token.path(), {},
      {"sh", "-c", "mount --bind /sbin/ip \"$0\" && mount --bind \"$1\" /sbin/ip && shift && exec \"$@\"", real,
       standIn});
  auto exchange = [&](const std::string& bytes) {
    auto r = rawhttp::Connection(daemon.connect()).exchange(bytes, 30s);
    if (!r) throw std::runtime_error("no answer");
    return *r;
  };

  auto up = exchange(request("POST", "/up", systemtest::tunnelToAbsentPeer({"10.98.0.0/24", "10.96.0.0/16"})));
  EXPECT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.body, kIdle) << daemon.process().err();
  ASSERT_TRUE(daemon.process().waitForStderr(" down: utun")) << daemon.process().err();
  EXPECT_NE(daemon.process().err().find("wireguard: the device stopped ("), std::string::npos)
      << daemon.process().err();
  EXPECT_EQ(exchange(request("GET", "/status")).body, kIdle);
}

// When serving fails (here the listening socket is destroyed from outside),
// the tunnel that is up goes down before run exits with the failure.
TEST_F(TunnelLifecycle, ServingThatFailsTakesTheTunnelDownFirst) {
  auto up = exchange(request("POST", "/up", tunnelBody({"10.99.0.0/24"})));
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string name = report(up)["interface"];
  ASSERT_TRUE(logged(" route(s)\n"));

  auto killed = runIn(app_, {"ss", "-K", "-t", "state", "listening", "sport", "=", ":51829"});
  ASSERT_EQ(killed.status, 0) << killed.out;
  EXPECT_EQ(daemon_.waitExit(), 1) << log();
  const std::string all = log();
  const size_t down = all.find(" down: " + name + "\n");
  const size_t failed = all.find("helper: accept ");
  ASSERT_NE(down, std::string::npos) << all;
  ASSERT_NE(failed, std::string::npos) << all;
  EXPECT_LT(down, failed) << all;
}

// The helper's engine runs as many crypto helper threads beside its own as
// VELMO_CRYPTO_HELPERS asks for when a tunnel comes up (the system tests set
// 3 for every other test); a value out of range leaves the default, none.
TEST(CryptoHelperSetting, TheEngineRunsAsManyHelperThreadsAsTheSettingAsks) {
  struct Case {
    std::string setting;
    long helpers;
  } cases[] = {{"0", 0}, {"5", 5}, {"64", 64}, {"65", 0}, {"two", 0}};
  // Threads come and go while the helper starts and runs ip(8): the count
  // once it held for 200 ms (within 5 s).
  auto settledThreads = [](pid_t pid) {
    long last = systemtest::procStatus(pid, "Threads");
    for (int i = 0, same = 0; i < 100 && same < 4; ++i) {
      std::this_thread::sleep_for(50ms);
      const long now = systemtest::procStatus(pid, "Threads");
      same = now == last ? same + 1 : 0;
      last = now;
    }
    return last;
  };
  std::optional<long> engineThreads;  // with none: what a tunnel adds
  for (const Case& c : cases) {
    NetNamespace ns("helpers");
    TempFile token(kToken);
    systemtest::Daemon daemon(ns, token.path(), {{"VELMO_CRYPTO_HELPERS", c.setting}});
    const pid_t pid = daemon.process().pid();
    const long idle = settledThreads(pid);
    auto up = rawhttp::Connection(daemon.connect())
                  .exchange(request("POST", "/up", systemtest::tunnelToAbsentPeer({"10.98.0.0/24"})), 30s);
    ASSERT_TRUE(up && up->status == 200) << c.setting << ": " << (up ? up->body : "no answer");
    ASSERT_TRUE(daemon.process().waitForStderr(" route(s)\n")) << daemon.process().err();
    const long added = settledThreads(pid) - idle;
    if (!engineThreads) engineThreads = added;
    EXPECT_EQ(added - *engineThreads, c.helpers) << "VELMO_CRYPTO_HELPERS=" << c.setting;
  }
}
