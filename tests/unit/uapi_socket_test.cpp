// The configuration socket on a real device (down, over an in-memory TUN), in
// a temporary folder: the exchanges the standard tools make, the read-only
// refusal, the bounds on clients, and the socket file's life.
#include "engine/uapi_socket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/device.hpp"
#include "engine/tun/tun_memory.hpp"
#include "engine/conn/udp.hpp"
#include "tests/unit/unix_socket_client.hpp"

namespace {

using wg::test::connectTo;
using wg::test::readToEnd;

// The peer keys differ only in their first digit, e against d, so a lookup that ignored it would
// mix the two peers up.
const std::string privateHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string peerHex = "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
const std::string otherPeerHex = "d0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

// One request as `wg` makes it, without closing its side, and the answer.
std::string exchange(const std::string& path, const std::string& request) {
  // The sending side stays open, so the server sees no end of input and has to find the end of the
  // request in the text itself. The texts in parentheses match no expected answer, so a failed
  // step shows up in the caller's comparison.
  int fd = connectTo(path);
  if (fd < 0) return "(no connection)";
  if (write(fd, request.data(), request.size()) != ssize_t(request.size())) return "(write failed)";
  return readToEnd(fd);
}

// Gives a test its own folder and a configured device, but no server. Tests hold the server in a
// local unique_ptr, so it is gone before the destructor closes the device it was opened on.
class UapiSocketTest : public ::testing::Test {
 protected:
  // The device starts with one peer, so get has peer lines to report and a refused remove=true
  // names a peer that it could really have removed.
  UapiSocketTest()
      : folder_(makeTempFolder()),
        device_(std::make_unique<wg::MemoryTun>("utun7"), std::make_unique<wg::UdpBind>(), wg::Logger()) {
    EXPECT_EQ(device_.ipcSet("private_key=" + privateHex + "\npublic_key=" + peerHex +
                             "\nallowed_ip=10.99.0.1/32\n")
                  .errnoValue,
              0);
  }
  ~UapiSocketTest() override {
    device_.close();
    std::filesystem::remove_all(folder_);
  }

  static std::string makeTempFolder() {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/velmo-uapi-XXXXXX";
    EXPECT_NE(mkdtemp(folder), nullptr);
    return folder;
  }

  // Sets the folder whatever the caller passed, which keeps tests out of the system's own socket
  // folder. On failure it records the error and returns null, so callers assert the pointer before
  // using it.
  std::unique_ptr<wg::UapiSocket> open(wg::UapiSocketOptions options) {
    options.folder = socketFolder();
    auto server = wg::UapiSocket::open(device_, "utun7", options, wg::Logger());
    EXPECT_TRUE(server.ok()) << server.error().text();
    return server.ok() ? std::move(*server) : nullptr;
  }

  std::string socketFolder() const { return folder_ + "/wireguard"; }
  std::string socketPath() const { return socketFolder() + "/utun7.sock"; }

  std::string folder_;
  wg::Device device_;
};

mode_t modeOf(const std::string& path) {
  // Zeroed first, so a missing path gives mode 0 and fails the comparison. lstat reports on the
  // path itself and not on a link's target, and the mask drops the file type bits.
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(UapiSocketTest, ReadOnlyAnswersGetRefusesSetAndRemovesItsSocket) {
  {
    auto server = open({.readOnly = true});
    ASSERT_TRUE(server);
    EXPECT_EQ(server->path(), socketPath());
    EXPECT_EQ(modeOf(socketFolder()), 0755u);
    EXPECT_EQ(modeOf(socketPath()), 0600u);

    // Taken before the refused sets, and compared again after them to show that none was applied
    // in part.
    const std::string before = device_.ipcGet();
    EXPECT_EQ(exchange(socketPath(), "get=1\n\n"), before + "errno=0\n\n");
    EXPECT_EQ(exchange(socketPath(), "set=1\npublic_key=" + peerHex + "\nremove=true\n\n"), "errno=-1\n\n");
    EXPECT_EQ(exchange(socketPath(), "set=1\nprivate_key=" + peerHex + "\n\n"), "errno=-1\n\n");
    // Refused at its first line: a set that has not ended (and may never)
    // is answered at once, without the server waiting for the rest.
    EXPECT_EQ(exchange(socketPath(), "set=1\npublic_key=" + peerHex + "\nallowed_ip=10.0.0.0/8\n"), "errno=-1\n\n");
    EXPECT_EQ(device_.ipcGet(), before) << "a refused set changed the device";
  }
  EXPECT_FALSE(std::filesystem::exists(socketPath())) << "socket left behind";
  EXPECT_TRUE(std::filesystem::exists(socketFolder()));
}

TEST_F(UapiSocketTest, WritableAppliesSetAndAnswersEachRequestAsTheToolsExpect) {
  auto server = open({});
  ASSERT_TRUE(server);
  struct Case {
    std::string request, answer;
  } cases[] = {
      {"set=1\npublic_key=" + otherPeerHex + "\nallowed_ip=10.99.0.3/32\n\n", "errno=0\n\n"},
      {"set=1\nbogus_key=1\n\n", "errno=-22\n\n"},
      {"set=1\npublic_key=" + otherPeerHex + "\nallowed_ip=10.99.0.4/32\n", "errno=0\n\n"},  // ended by close
      {"version=1\n\n", ""},  // unknown operations get no answer
      {"", ""},
  };
  for (const auto& c : cases) {
    int fd = connectTo(socketPath());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, c.request.data(), c.request.size()), ssize_t(c.request.size()));
    // Ends the input but keeps the reading side open for the answer. The third case has no empty
    // line and the last sends nothing, so only this tells the server that they are complete.
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(readToEnd(fd), c.answer) << c.request;
  }
  // Both addresses must be listed, one after the other: without replace_allowed_ips, a second set
  // for a peer adds to its list.
  const std::string state = device_.ipcGet();
  EXPECT_NE(state.find("allowed_ip=10.99.0.3/32\nallowed_ip=10.99.0.4/32\n"), std::string::npos) << state;
}

TEST_F(UapiSocketTest, AStalledOrOversizedClientIsDroppedAndTheNextOneServed) {
  auto server = open({.clientTimeLimit = std::chrono::milliseconds(200), .maxRequestBytes = 1000});
  ASSERT_TRUE(server);
  int stalled = connectTo(socketPath());
  ASSERT_GE(stalled, 0);
  ASSERT_EQ(write(stalled, "get=1\n", 6), 6);  // and never the empty line
  int oversized = connectTo(socketPath());
  ASSERT_GE(oversized, 0);
  // The 5000 x's form one line that never ends, well past the limit of 1000 bytes. The limit does
  // not cap a set made of complete lines, as the test with 60000 addresses shows.
  const std::string longSet = "set=1\n" + std::string(5000, 'x');
  ASSERT_EQ(write(oversized, longSet.data(), longSet.size()), ssize_t(longSet.size()));

  // Both bad clients are still connected from this side here, so an answer shows that neither can
  // block a well-behaved one.
  EXPECT_EQ(exchange(socketPath(), "get=1\n\n"), device_.ipcGet() + "errno=0\n\n");
  EXPECT_EQ(readToEnd(stalled), "");
  EXPECT_EQ(readToEnd(oversized), "");
}

TEST_F(UapiSocketTest, ReplacesAStaleSocketButNothingElse) {
  std::filesystem::create_directory(socketFolder());
  // create_directory is subject to the umask, so the mode is set outright. 0700 differs from the
  // 0755 a new folder gets, which shows whether the server changed it.
  chmod(socketFolder().c_str(), 0700);
  {  // a socket left by an earlier server that ended without removing it
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Closing a bound socket leaves its file on disk, which is the stale state wanted here.
    close(stale);
  }
  {
    auto server = open({});
    ASSERT_TRUE(server);
    EXPECT_EQ(modeOf(socketFolder()), 0700u) << "an existing folder keeps its mode";
    EXPECT_EQ(exchange(socketPath(), "get=1\n\n"), device_.ipcGet() + "errno=0\n\n");
  }

  // The server above has removed its socket at the end of its block, so this creates an ordinary
  // file under the same name.
  std::ofstream(socketPath()) << "not a socket";
  auto refused = wg::UapiSocket::open(device_, "utun7", {.folder = socketFolder()}, wg::Logger());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), socketPath() + ": exists and is not a socket");

  // With the file gone, the folder's mode is the only reason left to refuse.
  std::filesystem::remove(socketPath());
  chmod(socketFolder().c_str(), 0777);
  refused = wg::UapiSocket::open(device_, "utun7", {.folder = socketFolder()}, wg::Logger());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "socket folder " + socketFolder() + ": another account may write to it");
  EXPECT_FALSE(std::filesystem::exists(socketPath()));
}

TEST_F(UapiSocketTest, ASetLargerThanAnyRequestLimitIsReadWholeAndAnswered) {
  // Far past the request limit; a bad line early on is answered only once
  // everything is read, so the sender never writes into a closed socket.
  auto server = open({.maxRequestBytes = 1000});
  ASSERT_TRUE(server);
  std::string allowedIps;
  constexpr int count = 60000;
  for (int i = 0; i < count; ++i) {
    // Splits i over two bytes to keep the addresses distinct: 59999 gives 10.0.234.95. Duplicates
    // would make the count at the end come out wrong.
    allowedIps += "allowed_ip=10.0." + std::to_string(i >> 8) + "." + std::to_string(i & 255) + "/32\n";
  }
  const std::string peer = "set=1\npublic_key=" + otherPeerHex + "\n";
  EXPECT_EQ(exchange(socketPath(), peer + "bogus=1\n" + allowedIps + "\n"), "errno=-22\n\n");
  EXPECT_EQ(exchange(socketPath(), peer + allowedIps + "\n"), "errno=0\n\n");
  const std::string state = device_.ipcGet();
  std::size_t listed = 0;
  for (std::size_t at = 0; (at = state.find("allowed_ip=10.0.", at)) != std::string::npos; ++at) ++listed;
  EXPECT_EQ(listed, std::size_t(count));
}

TEST_F(UapiSocketTest, RefusesTheNameOfASocketAnotherServerStillServes) {
  auto first = open({});
  ASSERT_TRUE(first);
  // first must stay alive here: a live server behind the file is what separates this case from the
  // stale socket, which is replaced.
  auto second = wg::UapiSocket::open(device_, "utun7", {.folder = socketFolder()}, wg::Logger());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(), socketPath() + ": in use by another running device");
  EXPECT_EQ(exchange(socketPath(), "get=1\n\n"), device_.ipcGet() + "errno=0\n\n") << "the first still serves";
}

}  // namespace
