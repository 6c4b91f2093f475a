// The built helper under pressure from a local process that needs no token:
// idle and stalled connections by the hundred or thousand, answers nobody
// reads, floods meant to grow its memory, and clients that go quiet. The helper runs with a soft limit of 256
// descriptors, as launchd gives a daemon, in a network namespace of its own.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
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
using systemtest::TempFile;
using systemtest::tunnelToAbsentPeer;

namespace {

constexpr const char* kToken = "0c4d6e8fa1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6071829304152";

std::string request(const std::string& method, const std::string& path, const std::string& body = "",
                    const std::string& token = kToken) {
  return systemtest::controlRequest(method, path, token, body);
}

// The header of an /up with the token and the first bytes of a body that never ends.
const std::string kStalledUp = "POST /up HTTP/1.1\r\nHost: 127.0.0.1:51829\r\nx-velmo-helper-token: " +
                               std::string(kToken) + "\r\nContent-Length: 5000\r\n\r\n{\"privateKey\":\"";

long openDescriptors(pid_t pid) {
  std::error_code ec;
  auto entries = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
  return ec ? -1 : std::distance(begin(entries), end(entries));
}

// Whether `condition` holds within `timeout`, checked every 50 ms.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  for (auto deadline = std::chrono::steady_clock::now() + timeout;; std::this_thread::sleep_for(50ms)) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
  }
}

// The value of `measure` once two readings 100 ms apart agree (at most 5 s).
long settled(const std::function<long()>& measure) {
  long last = measure();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    long now = measure();
    if (now == last) return now;
    last = now;
  }
  return last;
}

// The helper with `descriptors` (soft and hard, so raising the limit
// cannot help; 256 as launchd gives a daemon) and `env` added.
class UnderPressure : public ::testing::Test {
 protected:
  explicit UnderPressure(const std::map<std::string, std::string>& env = {}, int descriptors = 256)
      : ns_("press"),
        token_(kToken),
        daemon_(ns_, token_.path(), env,
                {"prlimit", "--nofile=" + std::to_string(descriptors) + ":" + std::to_string(descriptors)}) {}

  rawhttp::Connection connect() { return rawhttp::Connection(daemon_.connect()); }
  pid_t pid() { return daemon_.process().pid(); }

  // An exchange on a fresh connection; fails the test when no answer comes.
  rawhttp::Response exchange(const std::string& bytes, std::chrono::milliseconds timeout = 30s) {
    auto r = connect().exchange(bytes, timeout);
    if (!r) throw std::runtime_error("no answer to " + bytes.substr(0, bytes.find('\r')));
    return *r;
  }

  NetNamespace ns_;
  TempFile token_;
  systemtest::Daemon daemon_;
};

// Ways a client can hold a connection without the token.
struct HoldKind {
  std::string name, bytes;
};
const HoldKind kHoldKinds[] = {
    {"connected only", ""},
    {"one request, then quiet", request("GET", "/status", "", "wrong")},
    {"/up body begun with the token", kStalledUp},
    {"/up body begun without the token",
     "POST /up HTTP/1.1\r\nHost: 127.0.0.1:51829\r\nContent-Length: 5000\r\n\r\n{\"pr"},
};

}  // namespace

TEST_F(UnderPressure, HundredsOfHeldConnectionsNeitherLockOutTheAppNorLeak) {
  // Enough descriptors on this side for 400 connections and the checks.
  allowDescriptors(2048);

  // Once it has answered, the helper serves with all it will ever hold.
  ASSERT_EQ(exchange(request("GET", "/status")).body, kIdle);
  long idleThreads = procStatus(pid(), "Threads");
  long idleDescriptors = settled([&] { return openDescriptors(pid()); });
  ASSERT_GT(idleThreads, 0);
  ASSERT_GT(idleDescriptors, 0);

  for (const HoldKind& kind : kHoldKinds) {
    std::vector<rawhttp::Connection> held;
    for (int i = 0; i < 400; ++i) {
      held.push_back(connect());
      ASSERT_TRUE(held.back().connected()) << kind.name << " " << i;
      if (!kind.bytes.empty()) held.back().send(kind.bytes);
    }
    // The app gets in at once (1 s asked; the margin is for a loaded machine)...
    auto start = std::chrono::steady_clock::now();
    auto status = connect().exchange(request("GET", "/status"), 10s);
    ASSERT_TRUE(status) << kind.name;
    EXPECT_EQ(status->body, kIdle) << kind.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << kind.name;
    // ...and can bring a tunnel up and down: the daemon has descriptors left.
    auto up = exchange(request("POST", "/up", tunnelToAbsentPeer({"10.98.0.0/24"})));
    EXPECT_EQ(up.status, 200) << kind.name << ": " << up.body;
    auto down = exchange(request("POST", "/down"));
    EXPECT_EQ(down.body, kIdle) << kind.name;
    EXPECT_EQ(procStatus(pid(), "Threads"), idleThreads) << kind.name;
  }

  EXPECT_TRUE(eventually([&] { return procStatus(pid(), "Threads") == idleThreads; }, 10s))
      << procStatus(pid(), "Threads") << " threads, " << idleThreads << " when idle";
  EXPECT_TRUE(eventually([&] { return openDescriptors(pid()) == idleDescriptors; }, 10s))
      << openDescriptors(pid()) << " descriptors, " << idleDescriptors << " when idle";
}

// A local process without the token, on a thread of its own inside the
// helper's namespace, holding many connections at once.
struct Attack {
  std::string name;
  int connections;
  std::string request;  // sent on each connection once it is open ("" for none)
  size_t pipelined;     // bytes of requests to keep queued on each connection
  bool readNowAndThen;  // take a few KiB of answers from each connection every second
  bool refill;          // open a new connection for each one the helper closed
};

class Attacker {
 public:
  Attacker(const NetNamespace& ns, const Attack& attack) : attack_(attack) {
    thread_ = std::thread([this, &ns] { run(ns); });
  }
  ~Attacker() {
    stop_ = true;
    thread_.join();
  }
  bool waitUntilOpen() {
    return eventually([&] { return open_.load(); }, 60s);
  }
  int reopened() const { return reopened_; }

 private:
  void run(const NetNamespace& ns) {
    if (!ns.enter()) return;
    std::vector<std::string> queued(attack_.connections);
    std::vector<int> fds;
    for (int i = 0; i < attack_.connections && !stop_; ++i) fds.push_back(openOne(queued[i]));
    open_ = true;
    for (auto lastRead = std::chrono::steady_clock::now(); !stop_; std::this_thread::sleep_for(50ms)) {
      for (size_t i = 0; i < fds.size(); ++i) topUp(fds[i], queued[i]);
      if (attack_.readNowAndThen && std::chrono::steady_clock::now() - lastRead > 1s) {
        lastRead = std::chrono::steady_clock::now();
        char few[4096];
        for (int fd : fds) [[maybe_unused]] auto n = recv(fd, few, sizeof few, MSG_DONTWAIT);
      }
      if (attack_.refill) refill(fds, queued);
    }
    for (int fd : fds) close(fd);
  }

  int openOne(std::string& queued) {
    int fd = rawhttp::connectLoopback(51829);
    queued.clear();
    while (queued.size() < std::max(attack_.pipelined, attack_.request.size())) queued += attack_.request;
    topUp(fd, queued);
    return fd;
  }

  // Sends what the connection takes without waiting.
  static void topUp(int fd, std::string& queued) {
    while (!queued.empty()) {
      ssize_t n = send(fd, queued.data(), queued.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) return;
      queued.erase(0, static_cast<size_t>(n));
    }
  }

  void refill(std::vector<int>& fds, std::vector<std::string>& queued) {
    std::vector<pollfd> ready;
    for (int fd : fds) ready.push_back({fd, POLLIN, 0});
    if (poll(ready.data(), ready.size(), 0) <= 0) return;
    for (size_t i = 0; i < fds.size(); ++i) {
      char byte;
      if (ready[i].revents == 0 || recv(fds[i], &byte, 1, MSG_DONTWAIT | MSG_PEEK) > 0) continue;
      close(fds[i]);
      fds[i] = openOne(queued[i]);
      ++reopened_;
    }
  }

  const Attack& attack_;
  std::atomic<bool> stop_{false}, open_{false};
  std::atomic<int> reopened_{0};
  std::thread thread_;
};

// What the app saw while it asked for its status five times a second, and
// what the helper held meanwhile.
struct AppView {
  int asked = 0, answered = 0;
  std::chrono::milliseconds slowest{0};
  long peakKiB = 0;
  long threads = 0;  // a count other than the idle one, if one was seen
};

// The app's side, on a thread inside the namespace, so each request follows
// its connect at once, as an app's does.
AppView watchAsTheApp(const NetNamespace& ns, pid_t helper, long idleThreads, std::chrono::seconds length) {
  AppView view;
  view.threads = idleThreads;
  std::thread app([&] {
    if (!ns.enter()) return;
    for (auto end = std::chrono::steady_clock::now() + length; std::chrono::steady_clock::now() < end;) {
      auto start = std::chrono::steady_clock::now();
      auto r = rawhttp::Connection(rawhttp::connectLoopback(51829)).exchange(request("GET", "/status"), 5s);
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      ++view.asked;
      view.answered += r && r->body == kIdle;
      view.slowest = std::max(view.slowest, took);
      view.peakKiB = std::max(view.peakKiB, procStatus(helper, "VmRSS"));
      long now = procStatus(helper, "Threads");
      if (now != idleThreads) view.threads = now;
      std::this_thread::sleep_for(200ms - std::min<std::chrono::milliseconds>(took, 200ms));
    }
  });
  app.join();
  return view;
}

const std::string kPipelinedGet = "GET /x HTTP/1.1\r\nHost: 127.0.0.1:51829\r\n\r\n";
const Attack kAttacks[] = {
    {"pipelined answers never read", 64, kPipelinedGet, 700 * 1024, false, false},
    {"pipelined answers read a little now and then", 64, kPipelinedGet, 700 * 1024, true, false},
    {"2,000 empty connections, refilled as they close", 2000, "", 0, false, true},
    {"2,000 requests with Connection: close, then silence", 2000,
     "GET /status HTTP/1.1\r\nHost: 127.0.0.1:51829\r\nConnection: close\r\n\r\n", 0, false, false},
};

// While each attack goes on, the app asks for its status five times a
// second and is answered within a second every time; the helper's threads
// do not change and its memory stays small. Afterwards it holds no more
// descriptors than before.
TEST_F(UnderPressure, NoLocalProcessKeepsTheAppFromItsHelper) {
  allowDescriptors(8192);
  ASSERT_EQ(exchange(request("GET", "/status")).body, kIdle);
  const long idleThreads = procStatus(pid(), "Threads");
  const long idleDescriptors = settled([&] { return openDescriptors(pid()); });
  constexpr long kRssLimitKiB = 64 * 1024;

  for (const Attack& attack : kAttacks) {
    AppView app;
    int reopened = 0;
    {
      Attacker attacker(ns_, attack);
      ASSERT_TRUE(attacker.waitUntilOpen()) << attack.name;
      app = watchAsTheApp(ns_, pid(), idleThreads, 6s);
      reopened = attacker.reopened();
    }
    std::cout << "[          ] " << attack.name << ": " << app.answered << "/" << app.asked << " answered, slowest "
              << app.slowest.count() << " ms, peak RSS " << (app.peakKiB >> 10) << " MiB, " << reopened
              << " connections reopened\n";
    ASSERT_GT(app.asked, 0) << attack.name << ": the app's thread could not enter the namespace";
    EXPECT_EQ(app.answered, app.asked) << attack.name;
    EXPECT_LT(app.slowest, 1s) << attack.name;
    EXPECT_EQ(app.threads, idleThreads) << attack.name;
    EXPECT_LT(app.peakKiB, kRssLimitKiB) << attack.name;
    EXPECT_TRUE(eventually([&] { return openDescriptors(pid()) == idleDescriptors; }, 10s))
        << attack.name << ": " << openDescriptors(pid()) << " descriptors, " << idleDescriptors << " when idle";
  }
}

// The helper with descriptors for as many connections as it serves.
class UnderPressureWithRoom : public UnderPressure {
 protected:
  UnderPressureWithRoom() : UnderPressure({}, 4096) {}
};

// As many clients as the helper serves, each holding most of a header it
// never ends: together they hold no more than the server's input budget
// (1,024 such headers once held 70 MiB), the app is answered throughout,
// and the memory goes back to the system once they have gone.
TEST_F(UnderPressureWithRoom, UnfinishedHeadersHoldLittleAndGiveItBack) {
  allowDescriptors(4096);
  ASSERT_EQ(exchange(request("GET", "/status")).body, kIdle);
  const long idleThreads = procStatus(pid(), "Threads");
  const long idleKiB = settled([&] { return procStatus(pid(), "VmRSS"); });
  const Attack unfinished{"1,024 unfinished headers of 62 KiB",
                          1024,
                          "GET /status HTTP/1.1\r\nHost: 127.0.0.1:51829\r\nX-Pad: " + std::string(62 * 1024, 'a'),
                          0,
                          false,
                          false};
  AppView app;
  {
    Attacker attacker(ns_, unfinished);
    ASSERT_TRUE(attacker.waitUntilOpen());
    app = watchAsTheApp(ns_, pid(), idleThreads, 3s);
  }
  const long afterKiB = settled([&] { return procStatus(pid(), "VmRSS"); });
  std::cout << "[          ] " << unfinished.name << ": " << app.answered << "/" << app.asked
            << " answered, RSS idle " << (idleKiB >> 10) << " MiB, peak " << (app.peakKiB >> 10) << " MiB, after "
            << (afterKiB >> 10) << " MiB\n";
  ASSERT_GT(app.asked, 0) << "the app's thread could not enter the namespace";
  EXPECT_EQ(app.answered, app.asked);
  EXPECT_LT(app.peakKiB, 64 * 1024);
  EXPECT_LT(afterKiB - idleKiB, 8 * 1024) << "the flood's memory stayed with the helper";
}

// Each flood once carried the helper's memory along with it. Now each is cut
// off at a small bound, and the helper keeps serving everyone else.
TEST_F(UnderPressure, FloodsOfChunkExtensionsTrailersAndHeaderFieldsDoNotGrowMemory) {
  const std::string pad(64 * 1024, 'a');
  std::string tinyFields;
  while (tinyFields.size() < pad.size()) tinyFields += "a:\r\n";
  struct Flood {
    std::string name, head, piece;
  } floods[] = {
      {"chunk extension", "POST /status HTTP/1.1\r\nHost: 127.0.0.1:51829\r\nTransfer-Encoding: chunked\r\n\r\n1;",
       pad},
      {"trailer", "POST /status HTTP/1.1\r\nHost: 127.0.0.1:51829\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Pad: ",
       pad},
      {"header fields", "POST /up HTTP/1.1\r\nHost: 127.0.0.1:51829\r\n", tinyFields},
  };
  constexpr long kFloodBytes = 200L << 20;
  constexpr long kRssLimitKiB = 64 * 1024;

  for (const Flood& flood : floods) {
    std::atomic<long> sent{0};
    std::atomic<bool> done{false};
    std::atomic<int> connections{0};
    std::vector<std::thread> senders;
    auto floodEnds = std::chrono::steady_clock::now() + 120s;
    for (int t = 0; t < 20; ++t) {
      senders.emplace_back([&] {
        while (sent < kFloodBytes && std::chrono::steady_clock::now() < floodEnds) {
          auto connection = connect();
          ++connections;
          if (!connection.send(flood.head)) continue;
          while (sent < kFloodBytes && connection.send(flood.piece)) sent += long(flood.piece.size());
        }
      });
    }
    std::atomic<long> peakKiB{0};
    std::thread sampler([&] {
      while (!done) {
        peakKiB = std::max(peakKiB.load(), procStatus(pid(), "VmRSS"));
        std::this_thread::sleep_for(5ms);
      }
    });
    int answered = 0, asked = 0;
    std::thread asker([&] {
      while (!done) {
        auto r = connect().exchange(request("GET", "/status"), 10s);
        ++asked;
        answered += r && r->body == kIdle;
        std::this_thread::sleep_for(20ms);
      }
    });
    for (auto& sender : senders) sender.join();
    done = true;
    sampler.join();
    asker.join();
    std::cout << "[          ] " << flood.name << ": " << (sent >> 20) << " MiB on " << connections
              << " connections, peak RSS " << (peakKiB >> 10) << " MiB, " << answered << "/" << asked
              << " status requests answered\n";
    EXPECT_GE(sent.load(), kFloodBytes) << flood.name << ": the flood did not finish in time";
    EXPECT_LT(peakKiB, kRssLimitKiB) << flood.name;
    EXPECT_GT(asked, 0) << flood.name;
    EXPECT_EQ(answered, asked) << flood.name << ": the helper stopped answering others";
  }
}

// The idle and progress limits, shortened through the test switch.
class WithShortLimits : public UnderPressure {
 protected:
  WithShortLimits()
      : UnderPressure({{"VELMO_HELPER_TEST_IDLE_MS", "1500"}, {"VELMO_HELPER_TEST_PROGRESS_MS", "1000"}}) {}
};

TEST_F(WithShortLimits, ClosesIdleConnectionsAndStalledBodies) {
  struct Case {
    std::string name, bytes;
    std::chrono::milliseconds limit;
  } cases[] = {
      {"idle after a request", request("GET", "/status"), 1500ms},
      {"/up body stalled", kStalledUp, 1000ms},
  };
  for (const auto& c : cases) {
    auto connection = connect();
    ASSERT_TRUE(connection.send(c.bytes));
    auto start = std::chrono::steady_clock::now();
    // Well before the 5 s header limit, which would close it too.
    EXPECT_TRUE(connection.closedWithin(c.limit + 2s)) << c.name;
    EXPECT_GE(std::chrono::steady_clock::now() - start, c.limit - 100ms) << c.name;
  }
}

TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOneUpTo10240) {
  struct Case {
    std::string limits;
    std::string expected;  // the soft limit the helper runs with
  } cases[] = {{"--nofile=256:4096", "4096"}, {"--nofile=256:15000", "10240"}, {"--nofile=256:256", "256"}};
  for (const auto& c : cases) {
    NetNamespace ns("nofile");
    TempFile token(kToken);
    systemtest::Daemon daemon(ns, token.path(), {}, {"prlimit", c.limits});
    std::ifstream limits("/proc/" + std::to_string(daemon.process().pid()) + "/limits");
    std::string line, soft;
    while (std::getline(limits, line)) {
      if (line.rfind("Max open files", 0) == 0) soft = line.substr(26, line.find(' ', 26) - 26);
    }
    EXPECT_EQ(soft, c.expected) << c.limits;
  }
}
