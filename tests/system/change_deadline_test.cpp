// The built helper with an ip(8) that hangs: a change ends at its deadline
// (shortened here to 2 s), the hanging program and what it started are
// killed, and the lane is free for the next request. The stand-in ip is
// bound over /sbin/ip in the helper's own mount namespace; it hangs at its
// first route addition and is the real ip otherwise.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "adapters/process.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/system/control_requests.hpp"
#include "tests/system/netns.hpp"
#include "tests/system/wireguard_peer.hpp"

using namespace std::chrono_literals;
using systemtest::kIdle;
using systemtest::NetNamespace;
using systemtest::runIn;
using systemtest::TempFile;
using systemtest::TempFolder;

namespace {

constexpr const char* kToken = "3c4a59687f8e9dacbbcad9e8f70615246b1f0e2d3c4a59687f8e9dacbbcad9e8";
constexpr auto changeLimit = 2s;
// v1's freezer holds a frozen process in uninterruptible sleep, SIGKILL
// pending, until it is thawed (v2's lets SIGKILL through).
const std::string freezerRoot = "/sys/fs/cgroup/freezer";

std::string request(const std::string& method, const std::string& path, const std::string& body = "") {
  return systemtest::controlRequest(method, path, kToken, body);
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path);
  out << content;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether no process has the id `pid` within two seconds.
bool goneSoon(pid_t pid) {
  for (int i = 0; i < 200; ++i, std::this_thread::sleep_for(10ms))
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  return false;
}

// ip(8) in `folder`: the real one copied there, and a stand-in that, at its
// first route addition, ignores SIGTERM, starts a sleep (which inherits
// that), writes both ids to `pids` and waits.
class HangingIp {
 public:
  HangingIp() {
    std::filesystem::copy_file("/sbin/ip", folder_.path() + "/real-ip");
    const std::string& dir = folder_.path();
    writeFile(path(),
              "#!/bin/sh\n"
              "if [ \"$1 $2\" = \"route add\" ] && mkdir " + dir + "/hung 2>/dev/null; then\n"
              "  trap '' TERM\n"
              "  sleep 300 &\n"
              "  echo $$ $! > " + dir + "/pids.new && mv " + dir + "/pids.new " + pidsPath() + "\n"
              "  wait\n"
              "fi\n"
              "exec " + dir + "/real-ip \"$@\"\n");
    chmod(path().c_str(), 0755);
  }
  std::string path() const { return folder_.path() + "/ip"; }
  std::string pidsPath() const { return folder_.path() + "/pids"; }
  // The ids of the hanging shell and its sleep, once both run.
  std::vector<pid_t> pids(std::chrono::milliseconds timeout = 3s) const {
    for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(10ms)) {
      std::istringstream words(readFile(pidsPath()));
      pid_t shell = 0, sleep = 0;
      if (words >> shell >> sleep) return {shell, sleep};
    }
    return {};
  }
  // The helper's command line: `argv` with the stand-in over /sbin/ip in
  // its mount namespace.
  std::vector<std::string> launcher() const {
    return {"sh", "-c", "mount --bind \"$0\" /sbin/ip && exec \"$@\"", path()};
  }

 private:
  TempFolder folder_;
};

class ChangeDeadline : public ::testing::Test {
 protected:
  ChangeDeadline()
      : app_("deadline"),
        token_(kToken),
        daemon_(app_, token_.path(), {{"VELMO_HELPER_TEST_CHANGE_MS", std::to_string(std::chrono::milliseconds(changeLimit).count())}},
                ip_.launcher()) {}

  rawhttp::Response exchange(const std::string& bytes) { return systemtest::answerTo(daemon_.connect(), bytes); }
  std::string log() { return daemon_.process().err(); }
  bool logged(const std::string& text) { return daemon_.process().waitForStderr(text); }
  bool hasTunnelInterface() { return runIn(app_, {"ip", "-o", "link"}).out.find("utun") != std::string::npos; }

  // After a timed-out /up: nothing is up, and the lane takes the next
  // changes, this time with the real ip.
  void expectTheLaneFree() {
    EXPECT_EQ(exchange(request("GET", "/status")).body, kIdle);
    EXPECT_FALSE(hasTunnelInterface()) << runIn(app_, {"ip", "-o", "link"}).out;
    auto again = exchange(request("POST", "/up", systemtest::tunnelToAbsentPeer({"10.98.0.0/24"})));
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_NE(again.body.find("\"up\":true"), std::string::npos) << again.body;
  }

  NetNamespace app_;
  HangingIp ip_;
  TempFile token_;
  systemtest::Daemon daemon_;
};

// What /up answers when its route addition hung past the change's deadline.
const std::regex timedOutAnswer(
    R"(\{"error":"could not set the address: /sbin/ip \[route add 10\.98\.0\.0/24 dev utun[0-9]+\]: )"
    R"(the change timed out after 2s: (.*) "\}
)");

}  // namespace

TEST_F(ChangeDeadline, AHangingProgramEndsTheChangeAtItsDeadlineAndFreesTheLane) {
  auto start = std::chrono::steady_clock::now();
  auto hungUp = std::async(std::launch::async, [&] {
    return exchange(request("POST", "/up", systemtest::tunnelToAbsentPeer({"10.98.0.0/24"})));
  });
  std::vector<pid_t> pids = ip_.pids();
  ASSERT_EQ(pids.size(), 2u) << "the stand-in never hung\n" << log();
  // Queued behind the hanging /up on the lane.
  auto down = std::async(std::launch::async, [&] { return exchange(request("POST", "/down")); });

  rawhttp::Response up = hungUp.get();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(up.status, 400);
  std::smatch cause;
  ASSERT_TRUE(std::regex_match(up.body, cause, timedOutAnswer)) << up.body;
  EXPECT_EQ(cause[1], "signal: killed");
  EXPECT_GE(took, changeLimit);
  EXPECT_LT(took, changeLimit + killGrace + 2s);
  // SIGKILL to the group: the shell that ignores SIGTERM and its sleep.
  for (pid_t pid : pids) EXPECT_TRUE(goneSoon(pid)) << "pid " << pid << " outlived the change";

  rawhttp::Response downAnswer = down.get();
  EXPECT_EQ(downAnswer.status, 200);
  EXPECT_EQ(downAnswer.body, kIdle);
  EXPECT_LT(std::chrono::steady_clock::now() - start, changeLimit + killGrace + 4s);
  expectTheLaneFree();
  EXPECT_EQ(exchange(request("POST", "/down")).body, kIdle);
}

// A program that even SIGKILL does not end (here: frozen in a v1 freezer
// cgroup, which keeps it in uninterruptible sleep) is logged and left; the
// change fails at its deadline all the same, and the program is reaped
// once it ends.
TEST_F(ChangeDeadline, AProgramThatOutlivesSigkillIsLeftAndReapedOnceItEnds) {
  if (!std::filesystem::is_directory(freezerRoot)) GTEST_SKIP() << "no cgroup v1 freezer at " << freezerRoot;
  const std::string cgroup = freezerRoot + "/velmo-test-" + std::to_string(getpid());
  ASSERT_TRUE(std::filesystem::create_directory(cgroup)) << cgroup;
  struct Thaw {
    std::string cgroup;
    ~Thaw() {
      writeFile(cgroup + "/freezer.state", "THAWED");
      for (int i = 0; i < 300 && !readFile(cgroup + "/tasks").empty(); ++i) std::this_thread::sleep_for(10ms);
      rmdir(cgroup.c_str());
    }
  } thaw{cgroup};

  auto hungUp = std::async(std::launch::async, [&] {
    return exchange(request("POST", "/up", systemtest::tunnelToAbsentPeer({"10.98.0.0/24"})));
  });
  std::vector<pid_t> pids = ip_.pids();
  ASSERT_EQ(pids.size(), 2u) << "the stand-in never hung\n" << log();
  for (pid_t pid : pids) writeFile(cgroup + "/tasks", std::to_string(pid));
  writeFile(cgroup + "/freezer.state", "FROZEN");

  rawhttp::Response up = hungUp.get();
  EXPECT_EQ(up.status, 400);
  std::smatch cause;
  ASSERT_TRUE(std::regex_match(up.body, cause, timedOutAnswer)) << up.body;
  EXPECT_EQ(cause[1], "still running after SIGKILL, left to end on its own");
  const std::string stray = "program: /sbin/ip (pid " + std::to_string(pids[0]) + ")";
  EXPECT_TRUE(logged(stray + " did not end when killed; left running\n")) << log();
  EXPECT_EQ(kill(pids[0], 0), 0) << "still there while frozen";
  expectTheLaneFree();

  // Thawed, it dies of its SIGKILL; the next program's start reaps it.
  writeFile(cgroup + "/freezer.state", "THAWED");
  for (int i = 0; i < 300 && !readFile(cgroup + "/tasks").empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(exchange(request("POST", "/down")).body, kIdle);
  EXPECT_TRUE(logged(stray + ", left running, has ended\n")) << log();
  EXPECT_TRUE(goneSoon(pids[0]));
}
