// Bringing a tunnel up and down, with stand-ins for the engine and the host's
// programs: every step of `up` is made to fail in turn, and the journal of
// what was created and closed, the error and the daemon's state are checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "src/daemon.hpp"
#include "src/validate.hpp"
#include "tests/unit/sample_tunnel_request.hpp"

namespace {

using namespace std::chrono_literals;
using Journal = std::vector<std::string>;

// The step of `up` a stand-in makes fail; none when every step works.
enum class Step { none, createTun, name, set, up, command };

class StandInTun final : public TunInterface {
 public:
  StandInTun(Journal& journal, Step failing) : journal_(journal), failing_(failing) {}
  Result<std::string> name() override {
    journal_.push_back("name");
    if (failing_ == Step::name) return Error("tun: no name");
    return std::string("utun7");
  }
  void close() override { journal_.push_back("close tun"); }

 private:
  Journal& journal_;
  Step failing_;
};

class StandInDevice final : public TunnelDevice {
 public:
  StandInDevice(Journal& journal, Step failing, std::string label, EngineErrorLog errorLog)
      : errorLog(std::move(errorLog)), journal_(journal), failing_(failing), label_(std::move(label)) {}
  Error set(const std::string& config) override {
    journal_.push_back("set");
    setText = config;
    return failing_ == Step::set ? Error("line 3: unknown key") : Error();
  }
  Error up() override {
    journal_.push_back("up");
    return failing_ == Step::up ? Error("device up: address in use") : Error();
  }
  Result<std::string> get() override { return std::string(); }
  Result<std::vector<PeerCounters>> peerCounters() override { return std::vector<PeerCounters>{}; }
  void close() override {
    journal_.push_back("close " + label_);
    if (onClose) onClose();
  }

  std::string setText;
  EngineErrorLog errorLog;
  EngineStopHook stopped;
  EngineLinkHook linkChanged;
  std::function<void()> onClose;

 private:
  Journal& journal_;
  Step failing_;
  std::string label_;
};

class StandInEngine final : public TunnelEngine {
 public:
  StandInEngine(Journal& journal, Step failing) : journal_(journal), failing_(failing) {}
  Result<std::unique_ptr<TunInterface>> createTun(const std::string& name, int mtu) override {
    journal_.push_back("create tun " + name + " " + std::to_string(mtu));
    if (failing_ == Step::createTun) return Error("open /dev/net/tun: no such device");
    return std::unique_ptr<TunInterface>(std::make_unique<StandInTun>(journal_, failing_));
  }
  std::unique_ptr<TunnelDevice> createDevice(std::unique_ptr<TunInterface>, EngineErrorLog errorLog,
                                             EngineStopHook stopped, EngineLinkHook linkChanged) override {
    journal_.push_back("create device");
    auto dev = std::make_unique<StandInDevice>(journal_, failing_, "device", std::move(errorLog));
    dev->stopped = std::move(stopped);
    dev->linkChanged = std::move(linkChanged);
    created = dev.get();
    return dev;
  }
  StandInDevice* created = nullptr;

 private:
  Journal& journal_;
  Step failing_;
};

// Journals each program as "run"; with Step::command, the program run as the
// `failingIndex`th (from 0) fails.
class StandInRunner final : public CommandRunner {
 public:
  StandInRunner(Journal& journal, Step failing, size_t failingIndex = 0)
      : journal_(journal), failing_(failing), failingIndex_(failingIndex) {}
  Result<std::string> run(const std::string&, const std::vector<std::string>&, const Deadline&) override {
    journal_.push_back("run");
    if (failing_ == Step::command && count_++ == failingIndex_) return Error(commandError);
    return std::string();
  }
  static inline const std::string commandError =
      "/sbin/route [add]: exit status 2 RTNETLINK answers: File exists\n";

 private:
  Journal& journal_;
  Step failing_;
  size_t failingIndex_;
  size_t count_ = 0;
};

// A log file the test reads back.
class CapturedLog {
 public:
  CapturedLog() : file_(std::tmpfile()) {}
  ~CapturedLog() { std::fclose(file_); }
  int fd() const { return fileno(file_); }
  // The messages logged so far, without prefix and time stamp.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    std::rewind(file_);
    char line[1024];
    while (std::fgets(line, sizeof line, file_) != nullptr) {
      std::string text(line);
      // "velmo-network-helper: YYYY/MM/DD HH:MM:SS " is 42 bytes.
      out.push_back(text.substr(42, text.size() - 43));
    }
    return out;
  }

 private:
  FILE* file_;
};

// Two routes, the first with host bits set.
TunnelConfig goodRequest() {
  TunnelConfig request = sample::tunnelRequest();
  request.Peer.AllowedIPs = {"10.20.1.2/16", "192.168.50.0/24"};
  return request;
}

// A tunnel "utun3" that is up before the request, on a stand-in device that
// journals its close as "close old device".
void putOldTunnel(Daemon& d, Journal& journal) {
  auto old = std::make_unique<Tunnel>();
  old->dev = std::make_unique<StandInDevice>(journal, Step::none, "old device", nullptr);
  old->name = "utun3";
  old->prefix = Ipv4Prefix{0x0A000001, 24};
  // The second route was there before the tunnel: bring-down leaves it.
  old->routes = {Ipv4Prefix{0x0A010000, 16}, Ipv4Prefix{0x0A020000, 16}};
  old->addedRoutes = {old->routes[0]};
  d.cur = std::move(old);
}

// A daemon on the stand-ins, which journal what they are asked to do.
struct StandIns {
  explicit StandIns(Step failing = Step::none, size_t failingCommand = 0)
      : engine(journal, failing), runner(journal, failing, failingCommand), d("token", log.fd(), engine, runner) {}
  Journal journal;
  StandInEngine engine;
  StandInRunner runner;
  CapturedLog log;
  Daemon d;
};

const Journal oldTunnelDown = {"run", "close old device"};
const Journal fullUp = {"create tun utun 1280", "name", "create device", "set", "up",
                        "run", "run", "run", "run", "run"};

Journal operator+(Journal a, const Journal& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TEST(TunnelUp, EachFailingStepClosesWhatItMadeAndLeavesTheDaemonIdle) {
  const std::string& commandError = StandInRunner::commandError;
  struct Case {
    const char* name;
    Step failing;
    size_t failingCommand;  // with Step::command; 0 is the old tunnel's route deletion
    std::string error;
    std::string cause;  // the wrapped engine or command error; empty when not wrapped
    Journal journal;    // after the old tunnel was taken down
  } cases[] = {
      {"TUN creation", Step::createTun, 0,
       "could not create the network interface: open /dev/net/tun: no such device",
       "open /dev/net/tun: no such device", {"create tun utun 1280"}},
      {"name query", Step::name, 0, "tun: no name", "", {"create tun utun 1280", "name", "close tun"}},
      {"set", Step::set, 0, "wireguard config: line 3: unknown key", "line 3: unknown key",
       {"create tun utun 1280", "name", "create device", "set", "close device"}},
      {"device up", Step::up, 0, "device up: address in use", "",
       {"create tun utun 1280", "name", "create device", "set", "up", "close device"}},
      {"address command", Step::command, 1, "could not set the address: " + commandError, commandError,
       {"create tun utun 1280", "name", "create device", "set", "up", "run", "close device"}},
      // The routes added before the failing one are not deleted: no command follows.
      {"second route", Step::command, 5, "could not set the address: " + commandError, commandError,
       fullUp + Journal{"close device"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandIns s(c.failing, c.failingCommand);
    putOldTunnel(s.d, s.journal);

    Error err = s.d.up(goodRequest());
    EXPECT_EQ(err.text(), c.error);
    EXPECT_EQ(err.cause().text(), c.cause);
    EXPECT_EQ(s.journal, oldTunnelDown + c.journal);
    EXPECT_EQ(s.d.cur, nullptr);
    EXPECT_EQ(s.log.messages(), std::vector<std::string>{"down: utun3"});
  }
}

TEST(TunnelUp, RefusedRequestChangesNothing) {
  StandIns s;
  putOldTunnel(s.d, s.journal);
  Tunnel* old = s.d.cur.get();

  TunnelConfig request = goodRequest();
  request.MTU = 1500;
  EXPECT_EQ(s.d.up(request).text(), "MTU must be 1280-1420");
  EXPECT_EQ(s.d.cur.get(), old);
  EXPECT_TRUE(s.journal.empty());
  EXPECT_TRUE(s.log.messages().empty());
}

TEST(TunnelUp, StoresTheTunnelOnlyWhenEveryStepSucceededThenTakesItDown) {
  StandIns s;
  putOldTunnel(s.d, s.journal);

  TunnelConfig request = goodRequest();
  TunnelConfig validated = request;
  Result<ValidatedTunnel> expected = validate(validated);
  ASSERT_TRUE(expected.ok());
  auto before = std::chrono::system_clock::now();
  ASSERT_FALSE(s.d.up(request));
  auto after = std::chrono::system_clock::now();

  EXPECT_EQ(s.journal, oldTunnelDown + fullUp);
  ASSERT_NE(s.d.cur, nullptr);
  EXPECT_EQ(s.d.cur->dev.get(), s.engine.created);
  EXPECT_EQ(s.engine.created->setText, expected->engineConfig);
  EXPECT_EQ(s.d.cur->name, "utun7");
  EXPECT_EQ(s.d.cur->prefix.text(), "10.99.0.2/24");
  ASSERT_EQ(s.d.cur->routes.size(), 2u);
  EXPECT_EQ(s.d.cur->routes[0].text(), "10.20.0.0/16");
  EXPECT_EQ(s.d.cur->routes[1].text(), "192.168.50.0/24");
  EXPECT_EQ(s.d.cur->addedRoutes, s.d.cur->routes);
  EXPECT_EQ(s.d.cur->cfg.MTU, 1280);
  EXPECT_EQ(s.d.cur->cfg.Peer.AllowedIPs, request.Peer.AllowedIPs);
  EXPECT_GE(s.d.cur->since, before);
  EXPECT_LE(s.d.cur->since, after);
  EXPECT_EQ(s.log.messages(), (std::vector<std::string>{"down: utun3", "up: utun7 10.99.0.2/24, 2 route(s)"}));

  s.journal.clear();
  {
    std::lock_guard<std::mutex> hold(s.d.mu);
    s.d.downLocked();
    s.d.downLocked();  // idle now: nothing more
  }
  EXPECT_EQ(s.journal, (Journal{"run", "run", "close device"}));
  EXPECT_EQ(s.d.cur, nullptr);
  EXPECT_EQ(s.log.messages().back(), "down: utun7");
  EXPECT_EQ(s.log.messages().size(), 3u);
}

TEST(TunnelUp, OneRouteIsStillLoggedAsRoutes) {
  StandIns s;
  TunnelConfig request = goodRequest();
  request.Peer.AllowedIPs = {"10.20.0.0/16"};
  ASSERT_FALSE(s.d.up(request));
  EXPECT_EQ(s.log.messages(), std::vector<std::string>{"up: utun7 10.99.0.2/24, 1 route(s)"});
}

// The engine logs from threads of its own, also while a request holds `mu`
// (here: during the close inside downLocked). The hook must take no lock of
// the daemon's, or that thread would wait for ever.
TEST(EngineLogHook, WritesTheEngineErrorsWithoutTheDaemonLock) {
  StandIns s;
  ASSERT_FALSE(s.d.up(goodRequest()));
  StandInDevice& dev = *s.engine.created;

  std::thread engineThread;
  std::mutex mu;
  std::condition_variable logged;
  bool done = false;
  bool loggedUnderLock = false;
  dev.onClose = [&] {
    engineThread = std::thread([&, hook = dev.errorLog] {
      hook("Unable to update bind: address in use");
      std::lock_guard<std::mutex> hold(mu);
      done = true;
      logged.notify_all();
    });
    std::unique_lock<std::mutex> hold(mu);
    loggedUnderLock = logged.wait_for(hold, 5s, [&] { return done; });
  };
  {
    std::lock_guard<std::mutex> hold(s.d.mu);
    s.d.downLocked();
  }
  engineThread.join();
  EXPECT_TRUE(loggedUnderLock);
  EXPECT_EQ(s.log.messages(), (std::vector<std::string>{"up: utun7 10.99.0.2/24, 2 route(s)",
                                                      "wireguard: Unable to update bind: address in use",
                                                      "down: utun7"}));
}

TEST(TunnelDown, ADeviceThatStopsOnItsOwnTakesItsTunnelDownAsDownDoes) {
  Journal journal;
  StandInEngine engine(journal, Step::none);
  StandInRunner runner(journal, Step::none);
  CapturedLog log;
  auto d = std::make_shared<Daemon>("token", log.fd(), engine, runner);
  ASSERT_FALSE(d->up(goodRequest()));
  // Reported from the engine's thread, which the down must not wait for.
  EngineStopHook stopped = engine.created->stopped;
  ASSERT_TRUE(stopped);
  journal.clear();
  stopped("interface utun7 is gone");
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(d->mu);
      if (!d->cur) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the tunnel is still up";
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(journal, (Journal{"run", "run", "close device"})) << "both routes removed, then the device closed";
  const std::vector<std::string> messages = log.messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2],
            "wireguard: the device stopped (interface utun7 is gone); taking the tunnel down");
  EXPECT_EQ(messages.back(), "down: utun7");

  // The next tunnel comes up, and a late report about the first leaves it.
  ASSERT_FALSE(d->up(goodRequest()));
  d->deviceStopped(1, "interface utun7 is gone");
  std::lock_guard<std::mutex> hold(d->mu);
  EXPECT_TRUE(d->cur) << "only the tunnel whose device stopped goes down";
}

// The report never says "up" for a tunnel that is not wholly up: not while
// its address and routes are being given, and no longer once its bring-down
// has begun (routes deleted first), also when an /up replaces it.
TEST(TunnelReport, SaysUpOnlyFromTheEndOfBringUpToTheStartOfBringDown) {
  // Notes what the report says while each program runs.
  struct ReportWatcher final : CommandRunner {
    Result<std::string> run(const std::string&, const std::vector<std::string>&, const Deadline&) override {
      seen.push_back(std::get<bool>(d->status().at("up")));
      return std::string();
    }
    Daemon* d = nullptr;
    std::vector<bool> seen;
  } watcher;
  Journal journal;
  StandInEngine engine(journal, Step::none);
  CapturedLog log;
  Daemon d("token", log.fd(), engine, watcher);
  watcher.d = &d;

  ASSERT_FALSE(d.up(goodRequest()));
  EXPECT_EQ(watcher.seen, std::vector<bool>(5, false)) << "while coming up";
  EXPECT_EQ(d.status().at("up"), JsonValue(true));
  watcher.seen.clear();
  ASSERT_FALSE(d.up(goodRequest()));
  EXPECT_EQ(watcher.seen, std::vector<bool>(7, false)) << "while replaced: 2 deletions, then 5 for the new one";
  EXPECT_EQ(d.status().at("up"), JsonValue(true));
  watcher.seen.clear();
  d.down();
  EXPECT_EQ(watcher.seen, std::vector<bool>(2, false)) << "while going down";
  EXPECT_EQ(d.status().at("up"), JsonValue(false));
}

// Every program of a change ends by the change's deadline: those that bring
// the new tunnel up by the /up's own, the old tunnel's route deletions
// within bringDownTimeLimit of it, so that a hung deletion leaves the new
// tunnel most of the change's time.
TEST(TunnelUp, EveryProgramOfAChangeEndsByItsDeadline) {
  struct DeadlineWatcher final : CommandRunner {
    Result<std::string> run(const std::string&, const std::vector<std::string>& args,
                            const Deadline& deadline) override {
      seen.push_back({args.empty() ? "" : args.front(), deadline.at() - Deadline::Clock::now(), deadline.timeoutText()});
      return std::string();
    }
    struct Seen {
      std::string command;
      Deadline::Clock::duration left;
      std::string words;
    };
    std::vector<Seen> seen;
  } watcher;
  Journal journal;
  StandInEngine engine(journal, Step::none);
  CapturedLog log;
  Daemon d("token", log.fd(), engine, watcher, 40s);

  const std::string changeWords = "the change timed out after 40s";
  ASSERT_FALSE(d.up(goodRequest()));
  const size_t bringUp = watcher.seen.size();
  ASSERT_FALSE(d.up(goodRequest()));
  // The second: the old tunnel's deletions, then the same bring-up again.
  ASSERT_GT(watcher.seen.size(), 2 * bringUp);
  const size_t deletions = watcher.seen.size() - 2 * bringUp;
  for (size_t i = 0; i < watcher.seen.size(); ++i) {
    const auto& seen = watcher.seen[i];
    if (i >= bringUp && i < bringUp + deletions) {
      EXPECT_GT(seen.left, bringDownTimeLimit - 5s) << seen.command;
      EXPECT_LE(seen.left, bringDownTimeLimit) << seen.command;
      EXPECT_EQ(seen.words, "the bring-down timed out after 10s") << seen.command;
    } else {
      EXPECT_GT(seen.left, 35s) << seen.command;
      EXPECT_LE(seen.left, 40s) << seen.command;
      EXPECT_EQ(seen.words, changeWords) << seen.command;
    }
  }

  // Within a change shorter than bringDownTimeLimit, the deletions get no
  // more than the change.
  Daemon brief("token", log.fd(), engine, watcher, 2s);
  ASSERT_FALSE(brief.up(goodRequest()));
  watcher.seen.clear();
  ASSERT_FALSE(brief.up(goodRequest()));
  EXPECT_LE(watcher.seen.at(0).left, 2s);
  EXPECT_EQ(watcher.seen.at(0).words, "the change timed out after 2s");
  brief.down();
  d.down();
}

// The interface going down and up, as the engine's link hook reports it. The
// daemon here is not owned by a shared_ptr, so the hook only notes its
// reports and the test runs the daemon's pass itself, at the moment it picks.
struct LinkStandIns : StandIns {
  explicit LinkStandIns(size_t failingCommand = 0)
      : StandIns(failingCommand == 0 ? Step::none : Step::command, failingCommand) {
    EXPECT_FALSE(d.up(goodRequest()));
    journal.clear();
  }
  void report(std::initializer_list<LinkChange> changes) {
    for (LinkChange change : changes) engine.created->linkChanged(change);
  }
  void pass() { d.linkChanged(d.cur ? d.cur->serial : 1); }
  JsonObject status() { return d.status(); }
};

const JsonObject idle{{"version", std::string("2026.12.7")}, {"up", false}};

TEST(TunnelLink, WhileTheLinkIsDownNoTunnelIsReportedAndItsReturnRestoresTheInterface) {
  LinkStandIns s;
  const JsonObject up = s.status();
  ASSERT_EQ(up.at("up"), JsonValue(true));

  // Bringing the interface up while the tunnel is made is no news.
  s.report({LinkChange::cameUp});
  s.pass();
  EXPECT_TRUE(s.journal.empty());
  EXPECT_EQ(s.status(), up);

  s.report({LinkChange::wentDown});
  s.pass();
  EXPECT_EQ(s.status(), idle);
  EXPECT_TRUE(s.journal.empty()) << "nothing can be restored while the link is down";

  s.report({LinkChange::cameUp});
  s.pass();
  EXPECT_EQ(s.status(), up) << "the same tunnel, since included";
  EXPECT_FALSE(s.journal.empty());
  EXPECT_EQ(std::count(s.journal.begin(), s.journal.end(), "close device"), 0);
  // The stand-in's programs print nothing: the host code takes everything
  // for gone and puts it all back.
  EXPECT_EQ(s.log.messages(), (std::vector<std::string>{
                                  "up: utun7 10.99.0.2/24, 2 route(s)",
                                  "link: utun7 went down; no tunnel until it comes back up",
                                  "link: utun7 came back up; restored address 10.99.0.2/24, MTU 1280, "
                                  "route(s) 10.20.0.0/16 192.168.50.0/24"}));
}

// A down and an up that both arrive before the daemon's pass are still a down.
TEST(TunnelLink, ADownAndUpSeenInOnePassAreBothActedOn) {
  LinkStandIns s;
  s.report({LinkChange::wentDown, LinkChange::cameUp});
  s.pass();
  s.pass();  // nothing new: nothing more
  EXPECT_EQ(s.status().at("up"), JsonValue(true));
  const std::vector<std::string> messages = s.log.messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1], "link: utun7 went down; no tunnel until it comes back up");
  EXPECT_EQ(messages[2].substr(0, 34), "link: utun7 came back up; restored");
}

TEST(TunnelLink, ARestorationThatFailsTakesTheTunnelDown) {
  struct Case {
    std::initializer_list<LinkChange> reports;
    std::string logged;
  } cases[] = {
      {{LinkChange::wentDown, LinkChange::cameUp}, "link: utun7 came back up but cannot be restored"},
      {{LinkChange::lost}, "link: utun7 lost its address or a route and cannot be restored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    LinkStandIns s(5);  // the first command after the five of bringing it up
    s.report(c.reports);
    s.pass();
    EXPECT_EQ(s.d.cur, nullptr);
    EXPECT_EQ(s.status(), idle);
    EXPECT_EQ(s.journal, (Journal{"run", "run", "run", "close device"})) << "the failing command, then the down";
    const std::vector<std::string> messages = s.log.messages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[messages.size() - 2],
              c.logged + " (/sbin/route [add]: exit status 2 RTNETLINK answers: File exists); taking the tunnel down");
    EXPECT_EQ(messages.back(), "down: utun7");
  }
}

// An address or a route deleted while the link stays up: no tunnel is
// reported from the report on until the daemon's pass has put it back.
TEST(TunnelLink, ADeletionIsNotReportedAsUpUntilItIsRestored) {
  LinkStandIns s;
  const JsonObject up = s.status();
  s.report({LinkChange::lost});
  EXPECT_EQ(s.status(), idle) << "before the pass";
  s.pass();
  EXPECT_EQ(s.status(), up) << "the same tunnel, since included";
  EXPECT_EQ(std::count(s.journal.begin(), s.journal.end(), "close device"), 0);
  EXPECT_EQ(s.log.messages().back(), "link: utun7 lost its address or a route; restored address 10.99.0.2/24, "
                                     "MTU 1280, route(s) 10.20.0.0/16 192.168.50.0/24");

  // Deleted while the link is down: its return puts everything back.
  s.journal.clear();
  s.report({LinkChange::wentDown, LinkChange::lost});
  s.pass();
  EXPECT_TRUE(s.journal.empty()) << "nothing can be restored while the link is down";
  s.report({LinkChange::lost, LinkChange::cameUp});
  s.pass();
  EXPECT_EQ(s.status(), up);
  EXPECT_EQ(s.log.messages().back().substr(0, 34), "link: utun7 came back up; restored");
}

// Another program that keeps deleting what the tunnel needs is not fought
// for ever: the fourth restoration within the window takes the tunnel down.
TEST(TunnelLink, DeletionsThatKeepComingTakeTheTunnelDown) {
  LinkStandIns s;
  for (size_t restores = 0; restores < lossRestoreLimit; ++restores) {
    s.report({LinkChange::lost});
    s.pass();
    ASSERT_EQ(s.status().at("up"), JsonValue(true)) << "after restoration " << restores + 1;
  }
  s.report({LinkChange::lost});
  s.pass();
  EXPECT_EQ(s.d.cur, nullptr);
  const std::vector<std::string> messages = s.log.messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2],
            "link: utun7 keeps losing its address or routes (restored 3 times within 60s); taking the tunnel down");
  EXPECT_EQ(messages.back(), "down: utun7");
}

// A device that stopped on its own is no tunnel from that moment, before the
// daemon gets round to taking it down (here it never does: no shared_ptr
// owns it, so the stop hook queues nothing).
TEST(TunnelLink, ADeviceThatStoppedIsNotReportedAsUp) {
  LinkStandIns s;
  s.engine.created->stopped("interface utun7 is gone");
  EXPECT_EQ(s.status(), idle);
}
