// The built helper with a slow host: inside the helper's mount namespace
// ip(8) is a wrapper that sleeps before each call, as a busy Mac's ifconfig
// and route can, so that an /up lasts long enough for other requests to
// arrive while it runs. The tunnels go to a peer that is not there: bringing
// one up needs no answer. Everything runs in a network namespace of the
// test's own.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/raw_http.hpp"
#include "tests/system/control_requests.hpp"
#include "tests/system/netns.hpp"
#include "tests/system/wireguard_peer.hpp"

using namespace std::chrono_literals;
using systemtest::allowDescriptors;
using systemtest::kIdle;
using systemtest::NetNamespace;
using systemtest::procStatus;
using systemtest::runIn;
using systemtest::TempFile;
using systemtest::TempFolder;

namespace {

constexpr const char* kToken = "5e2a7c9b1d3f4e6a8c0b2d4f6e8a0c2e4b6d8f0a1c3e5b7d9f1a3c5e7b9d1f3a";

std::string request(const std::string& method, const std::string& path, const std::string& body = "",
                    const std::string& token = kToken) {
  return systemtest::controlRequest(method, path, token, body);
}

const std::string kTunnelRequest = systemtest::tunnelToAbsentPeer({"10.98.0.0/24"});

// The request a change path stands for.
std::string change(const std::string& path) {
  return request("POST", path, path == "/up" ? kTunnelRequest : "");
}

// The status report in an answer body; null when it is none.
nlohmann::json report(const std::optional<rawhttp::Response>& r) {
  if (!r || r->status != 200) return nullptr;
  nlohmann::json body = nlohmann::json::parse(r->body, nullptr, false);
  return body.is_object() && body.contains("up") ? body : nullptr;
}

// A copy of ip(8) behind a script that first sleeps for as many seconds as
// the file `delay` says (changeable while the helper runs).
class SlowIp {
 public:
  SlowIp() {
    std::filesystem::copy_file(realIp(), folder_.path() + "/ip.real");
    setDelay("0");
    std::ofstream(wrapper()) << "#!/bin/sh\nsleep \"$(cat '" << folder_.path() << "/delay')\"\nexec '"
                             << folder_.path() << "/ip.real' \"$@\"\n";
    std::filesystem::permissions(wrapper(), std::filesystem::perms::owner_all);
  }
  void setDelay(const std::string& seconds) { std::ofstream(folder_.path() + "/delay") << seconds << "\n"; }
  // Starts what follows with the wrapper bound over the helper's ip (in the
  // mount namespace ip netns exec gives it alone).
  std::vector<std::string> launcher() const {
    return {"sh", "-c", "mount --bind \"$0\" \"$1\" && shift && exec \"$@\"", wrapper(), realIp()};
  }

 private:
  static std::string realIp() { return std::filesystem::canonical("/sbin/ip").string(); }
  std::string wrapper() const { return folder_.path() + "/ip"; }
  TempFolder folder_;
};

class SlowHost : public ::testing::Test {
 protected:
  SlowHost() : ns_("slow"), token_(kToken), daemon_(ns_, token_.path(), {}, slowIp_.launcher()) {}

  std::optional<rawhttp::Response> send(const std::string& bytes, std::chrono::milliseconds timeout = 30s) {
    return rawhttp::Connection(daemon_.connect()).exchange(bytes, timeout);
  }
  std::string log() { return daemon_.process().err(); }
  pid_t pid() { return daemon_.process().pid(); }

  // " up: " and " down: " lines logged after the first `from` bytes of the
  // log, as "up" and "down", once there are `count` of them (at most 5 s).
  std::vector<std::string> changesLogged(size_t from, size_t count) {
    std::vector<std::string> seen;
    for (auto deadline = std::chrono::steady_clock::now() + 5s;; std::this_thread::sleep_for(20ms)) {
      seen.clear();
      std::string text = log().substr(from);
      std::istringstream lines(text);
      for (std::string line; std::getline(lines, line);) {
        if (line.find(" up: ") != std::string::npos) seen.push_back("up");
        if (line.find(" down: ") != std::string::npos) seen.push_back("down");
      }
      if (seen.size() >= count || std::chrono::steady_clock::now() > deadline) return seen;
    }
  }

  SlowIp slowIp_;
  NetNamespace ns_;
  TempFile token_;
  systemtest::Daemon daemon_;
};

}  // namespace

// While a slow /up runs, further changes arrive 0.3 s apart on connections
// of their own. They take effect one at a time in the order sent, each
// answers with the state right after its own change, and the tunnel ends as
// the last request asked.
TEST_F(SlowHost, ChangesTakeEffectInTheOrderSentAndAnswerTheirOwnState) {
  slowIp_.setDelay("0.25");  // 4 calls: an /up from idle takes 1 s
  const std::vector<std::vector<std::string>> orders = {
      {"/up", "/down", "/up"}, {"/down", "/up"}, {"/up", "/down"}};
  for (int trial = 0; trial < 2; ++trial) {
    for (const auto& order : orders) {
      std::vector<std::string> paths = {"/up"};  // the slow one
      paths.insert(paths.end(), order.begin(), order.end());
      SCOPED_TRACE("trial " + std::to_string(trial) + ", /up then " + nlohmann::json(order).dump());
      size_t logStart = log().size();

      std::vector<std::optional<rawhttp::Response>> answers(paths.size());
      std::vector<std::thread> clients;
      for (size_t i = 0; i < paths.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(300ms);
        clients.emplace_back([&, i] { answers[i] = send(change(paths[i])); });
      }
      for (auto& client : clients) client.join();

      std::vector<std::string> expected;
      bool up = false;
      for (size_t i = 0; i < paths.size(); ++i) {
        nlohmann::json answer = report(answers[i]);
        ASSERT_TRUE(answer.is_object()) << paths[i] << " #" << i << ": " << (answers[i] ? answers[i]->body : "none");
        EXPECT_EQ(answer["up"], paths[i] == "/up") << paths[i] << " #" << i << " answered " << answer;
        if (up) expected.push_back("down");
        up = paths[i] == "/up";
        if (up) expected.push_back("up");
      }
      EXPECT_EQ(changesLogged(logStart, expected.size()), expected) << log().substr(logStart);

      nlohmann::json last = report(answers.back());
      nlohmann::json now = report(send(request("GET", "/status")));
      ASSERT_TRUE(now.is_object());
      EXPECT_EQ(now["up"], up);
      std::string links = runIn(ns_, {"ip", "-o", "link"}).out;
      if (up) {
        EXPECT_EQ(now["interface"], last["interface"]);
        std::string name = last.value("interface", "");
        std::string address = runIn(ns_, {"ip", "-o", "address", "show", "dev", name}).out;
        EXPECT_NE(address.find("inet 10.98.0.2/24"), std::string::npos) << name << ": " << address;
        ASSERT_EQ(report(send(change("/down")))["up"], false);
      } else {
        EXPECT_EQ(links.find("utun"), std::string::npos) << links;
      }
    }
  }
}

// The app polls /status on fresh connections while an /up runs for seconds:
// every poll is answered at once, the polls cannot fill the connection table
// for good, and the helper stays small.
TEST_F(SlowHost, StatusPollsDuringALongUpNeitherWaitNorLockAnyoneOut) {
  allowDescriptors(4096);
  slowIp_.setDelay("1.5");  // the /up takes 6 s
  rawhttp::Connection up(daemon_.connect());
  ASSERT_TRUE(up.send(change("/up")));
  std::this_thread::sleep_for(200ms);

  std::vector<rawhttp::Connection> pollers;
  size_t answered = 0;
  for (int i = 0; i < 1100; ++i) {
    pollers.emplace_back(daemon_.connect());
    auto r = pollers.back().exchange(request("GET", "/status"), 2s);
    if (!r || r->body != kIdle) break;
    ++answered;
  }
  EXPECT_EQ(answered, 1100u);
  auto asked = std::chrono::steady_clock::now();
  auto refused = send(request("GET", "/status", "", "no"), 5s);
  auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_LT(took, 1s);
  EXPECT_LT(procStatus(pid(), "Threads"), 200);
  EXPECT_LT(procStatus(pid(), "VmRSS"), 64 << 10);
  EXPECT_FALSE(up.read(10ms)) << "the /up was over before the polls were";

  nlohmann::json answer = report(up.read(30s));
  ASSERT_TRUE(answer.is_object());
  EXPECT_EQ(answer["up"], true);
}

// An /up queued behind another whose client resets its connection before
// its turn is dropped: no second tunnel comes up.
TEST_F(SlowHost, AQueuedUpWhoseClientLeftIsDropped) {
  slowIp_.setDelay("0.25");
  std::optional<rawhttp::Response> first;
  std::thread slow([&] { first = send(change("/up")); });
  std::this_thread::sleep_for(300ms);
  {
    rawhttp::Connection leaving(daemon_.connect());
    ASSERT_TRUE(leaving.send(change("/up")));
    std::this_thread::sleep_for(100ms);  // read and queued
    linger abort{1, 0};
    setsockopt(leaving.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  slow.join();
  nlohmann::json answer = report(first);
  ASSERT_TRUE(answer.is_object());
  std::this_thread::sleep_for(1500ms);  // time for a second /up, had it run
  EXPECT_EQ(report(send(request("GET", "/status"))), answer) << log();
  std::string all = log();
  EXPECT_EQ(all.find(" up: "), all.rfind(" up: ")) << all;
}

// At the production cap of 1,024 connections, each with a header of almost
// 64 KiB and a body that never comes: once a header is read, its input
// buffer is given back.
TEST_F(SlowHost, HeldBigHeadersAtTheFullConnectionCapStayUnder64MiB) {
  allowDescriptors(4096);
  const std::string header = "POST /up HTTP/1.1\r\nHost: 127.0.0.1:51829\r\nX-Pad: " + std::string(62 << 10, 'p') +
                             "\r\nContent-Length: 5000\r\n\r\n{";
  std::vector<rawhttp::Connection> held;
  long peakKiB = 0;
  for (int i = 0; i < 1024; ++i) {
    held.emplace_back(daemon_.connect());
    ASSERT_TRUE(held.back().send(header)) << i;
    if (i % 64 == 63) peakKiB = std::max(peakKiB, procStatus(pid(), "VmRSS"));
  }
  std::this_thread::sleep_for(500ms);
  peakKiB = std::max(peakKiB, procStatus(pid(), "VmRSS"));
  EXPECT_LT(peakKiB, 64 << 10);
  auto r = send(request("GET", "/status"), 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, kIdle);
}
