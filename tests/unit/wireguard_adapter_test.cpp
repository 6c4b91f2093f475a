// The engine adapter on a real engine device over an in-memory TUN: set
// refusals become errors with the engine's message, the engine's error output
// reaches the hook and its verbose output does not.
#include "adapters/wireguard.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include "engine/tun/tun_memory.hpp"
#include "tests/unit/unix_socket_client.hpp"

namespace {

// The device takes keys as 64 hex digits, not in the base64 form of a request.
const std::string privateHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string peerHex = "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

// Collects the lines given to the error hook. The mutex lets the hook run on another thread while
// a test reads. The hook captures this object's address, so each test declares it before the
// device, which is then destroyed first.
struct HookLines {
  std::mutex mu;
  std::vector<std::string> lines;
  EngineErrorLog hook() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> hold(mu);
      lines.push_back(line);
    };
  }
  // Returns a copy made under the lock, so the caller can go through it while more lines arrive.
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> hold(mu);
    return lines;
  }
};

}  // namespace

TEST(WireguardDevice, SetRefusalIsAnErrorWithTheEngineMessageAndReachesTheHook) {
  HookLines hook;
  auto dev = wireguardDevice(std::make_unique<wg::MemoryTun>("utun9"), hook.hook());
  // The unknown key follows a valid private key, so the refusal happens with a secret already in
  // the text, and the message must name only the unknown key.
  Error err = dev->set("private_key=" + privateHex + "\nbogus_key=1\n");
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("bogus_key"), std::string::npos) << err.text();
  EXPECT_EQ(err.text().find(privateHex), std::string::npos) << "a key in the message";
  EXPECT_EQ(hook.taken(), std::vector<std::string>{"configuration refused: " + err.text()});
  dev->close();
}

TEST(WireguardDevice, ComesUpAnswersGetAndKeepsVerboseOutputOut) {
  HookLines hook;
  auto dev = wireguardDevice(std::make_unique<wg::MemoryTun>("utun9"), hook.hook());
  // No endpoint: the device sends nothing anywhere.
  ASSERT_FALSE(dev->set("private_key=" + privateHex + "\npublic_key=" + peerHex +
                        "\nallowed_ip=10.99.0.1/32\n"));
  ASSERT_FALSE(dev->up());
  Result<std::string> state = dev->get();
  ASSERT_TRUE(state.ok());
  EXPECT_NE(state->find("public_key=" + peerHex + "\n"), std::string::npos) << *state;
  EXPECT_NE(state->find("rx_bytes=0\n"), std::string::npos) << *state;
  EXPECT_EQ(state->find("listen_port=0\n"), std::string::npos) << "not bound: " << *state;
  Result<std::vector<PeerCounters>> counters = dev->peerCounters();
  ASSERT_TRUE(counters.ok());
  ASSERT_EQ(counters->size(), 1u);
  EXPECT_EQ((*counters)[0].rxBytes + (*counters)[0].txBytes, 0u);
  EXPECT_EQ((*counters)[0].lastHandshakeSec, 0);
  dev->close();
  // A second close must do no harm.
  dev->close();
  // The first line is read only if the check fails, when there is one.
  EXPECT_TRUE(hook.taken().empty()) << hook.taken()[0];
}

TEST(WireguardDevice, ServesTheReadOnlyConfigurationSocketOnlyWhileUp) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char folder[] = "/tmp/velmo-adapter-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string socketPath = std::string(folder) + "/utun9.sock";
  HookLines hook;
  auto dev = wireguardDevice(std::make_unique<wg::MemoryTun>("utun9"), hook.hook(), folder);
  ASSERT_FALSE(dev->set("private_key=" + privateHex + "\n"));
  EXPECT_FALSE(std::filesystem::exists(socketPath)) << "served while down";
  ASSERT_FALSE(dev->up());
  EXPECT_TRUE(std::filesystem::is_socket(socketPath));

  // A client that never ends its request has 5 s, then is dropped.
  const int stalled = wg::test::connectTo(socketPath);
  ASSERT_GE(stalled, 0);
  // A request ends with an empty line; this one lacks it, so the server keeps waiting for more.
  ASSERT_EQ(write(stalled, "get=1\n", 6), 6);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(wg::test::readToEnd(stalled), "");
  const auto waited = std::chrono::steady_clock::now() - start;
  // Slightly under 5 s, since the server may start counting before the clock is read here. The
  // upper bound of 8 s stays below the client's own 10 s read limit, so a client timeout cannot
  // pass for a drop by the server.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_LT(waited, std::chrono::seconds(8)) << "not dropped";

  dev->close();
  EXPECT_FALSE(std::filesystem::exists(socketPath)) << "left behind by close";
  EXPECT_TRUE(hook.taken().empty()) << hook.taken()[0];
  std::filesystem::remove_all(folder);
}

TEST(WireguardDevice, WorksWithoutTheSocketWhenItCannotBeOpened) {
  HookLines hook;
  // Folders cannot be created under /proc, even by root, so opening the socket fails on any Linux
  // machine.
  auto dev = wireguardDevice(std::make_unique<wg::MemoryTun>("utun9"), hook.hook(), "/proc/no-such-folder");
  ASSERT_FALSE(dev->set("private_key=" + privateHex + "\n"));
  ASSERT_FALSE(dev->up());
  EXPECT_TRUE(dev->get().ok());
  ASSERT_EQ(hook.taken().size(), 1u);
  // rfind with position 0 tests for a prefix, leaving the system's own error text after it open.
  EXPECT_EQ(hook.taken()[0].rfind("configuration socket: mkdir /proc/no-such-folder: ", 0), 0u) << hook.taken()[0];
  dev->close();
}
