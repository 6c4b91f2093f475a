// The built helper with its standard error on the service's log file, as
// launchd starts it (the log's path moved into a test folder): newsyslog
// renames the file away at every rotation and puts a new one in its place,
// and the lines after each go into the file at the path. Tunnels to a peer
// that is not there make the lines; everything runs in a network namespace
// of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/support/raw_http.hpp"
#include "tests/system/control_requests.hpp"
#include "tests/system/netns.hpp"

using namespace std::chrono_literals;
using systemtest::NetNamespace;
using systemtest::Process;
using systemtest::TempFile;
using systemtest::TempFolder;

namespace {

constexpr const char* kToken = "3c5e7a9b1d2f4a6c8e0b2d4f6a8c0e2b4d6f8a0c1e3b5d7f9a1c3e5b7d9f1a2c";

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class LogRotation : public ::testing::Test {
 protected:
  LogRotation()
      : ns_("logrotation"),
        token_(kToken),
        log_(logs_.path() + "/velmo-network-helper.log"),
        helper_(ns_,
                systemtest::withRunFolder(run_.path(), {"sh", "-c", "exec \"$@\" 2>>\"$0\"", log_,
                                                        systemtest::helperPath(), "run"}),
                {{"VELMO_HELPER_TEST", "1"}, {"VELMO_HELPER_TOKEN_FILE", token_.path()},
                 {"VELMO_HELPER_LOG_FILE", log_}}) {}

  // Whether the file at `path` holds `text` within a few seconds.
  static bool holds(const std::string& path, const std::string& text) {
    for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms))
      if (contentOf(path).find(text) != std::string::npos) return true;
    return false;
  }

  void change(const std::string& path) {
    std::string body = path == "/up" ? systemtest::tunnelToAbsentPeer({"10.98.0.0/24"}) : "";
    auto r = rawhttp::Connection(ns_.connect(51829)).exchange(systemtest::controlRequest("POST", path, kToken, body),
                                                              30s);
    ASSERT_TRUE(r && r->status == 200) << path << ": " << (r ? r->body : "no answer");
  }

  // What newsyslog does at a rotation: the old logs shifted, the log renamed
  // to .0 and a new empty one made at its path. Then the helper's next check.
  void rotate() {
    std::rename((log_ + ".0").c_str(), (log_ + ".1").c_str());
    ASSERT_EQ(std::rename(log_.c_str(), (log_ + ".0").c_str()), 0);
    std::ofstream(log_).flush();
    std::this_thread::sleep_for(1100ms);
  }

  NetNamespace ns_;
  TempFolder logs_, run_;
  TempFile token_;
  std::string log_;
  Process helper_;
};

}  // namespace

TEST_F(LogRotation, EveryRotationAndARemovalSendTheNextLinesToTheFileAtThePath) {
  ASSERT_TRUE(holds(log_, " listening on ")) << helper_.err() << contentOf(log_);
  rotate();
  change("/up");
  ASSERT_TRUE(holds(log_, " up: ")) << "after the first rotation: " << contentOf(log_ + ".0");
  rotate();
  change("/down");
  ASSERT_TRUE(holds(log_, " down: ")) << "after the second rotation: " << contentOf(log_ + ".0");
  EXPECT_EQ(contentOf(log_ + ".1").find(" up: "), std::string::npos) << "nothing written into the oldest log";
  EXPECT_NE(contentOf(log_ + ".0").find(" up: "), std::string::npos);

  ASSERT_EQ(unlink(log_.c_str()), 0);
  std::this_thread::sleep_for(1100ms);
  change("/up");
  ASSERT_TRUE(holds(log_, " up: ")) << "after the removal";
  struct stat st {};
  ASSERT_EQ(stat(log_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(helper_.running());
}
