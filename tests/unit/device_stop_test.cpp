// A device whose TUN interface fails: a failed read (EINVAL: the system
// dropped that packet) is skipped and the device goes on; a long run of them,
// or a failure that means the interface is gone, stops the device, which
// tells its owner once, with the reason.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>

#include "engine/device.hpp"
#include "engine/tun/tun_memory.hpp"
#include "tests/unit/engine_test_support.hpp"
#include "tests/unit/loopback_udp_socket.hpp"

namespace {

using namespace std::chrono_literals;

struct StoppingDevice {
  wg::MemoryTun* tun = nullptr;
  std::mutex mu;
  std::vector<std::string> reasons;
  std::promise<void> stopped;
  std::unique_ptr<wg::Device> device;

  // `peer` never answers: the device's handshake initiations to it show that
  // the device still reads its TUN.
  explicit StoppingDevice(const wg::test::LoopbackUdpSocket& peer) {
    auto memory = std::make_unique<wg::MemoryTun>("mem9");
    tun = memory.get();
    wg::DeviceOptions options;
    options.cryptoHelpers = 0;
    device = std::make_unique<wg::Device>(std::move(memory), std::make_unique<wg::UdpBind>(), wg::Logger(), options);
    device->setStopHook([this](const std::string& reason) {
      std::lock_guard lock(mu);
      reasons.push_back(reason);
      if (reasons.size() == 1) stopped.set_value();
    });
    const std::string setText = "private_key=" + wg::test::toHex(wg::test::fixedKey(1).bytes()) +
                                "\npublic_key=" + std::string(64, 'a') + "\nallowed_ip=10.0.0.2/32\nendpoint=127.0.0.1:" +
                                std::to_string(peer.port) + "\n";
    EXPECT_EQ(device->ipcSet(setText).errnoValue, 0);
    EXPECT_FALSE(device->up());
  }
  // A packet to the peer: the device starts a handshake, which the peer sees.
  void sendToPeer() {
    std::vector<std::uint8_t> packet(28);
    packet[0] = 0x45;
    packet[3] = 28;
    packet[9] = 17;
    packet[12] = packet[16] = 10;
    packet[15] = 1;
    packet[19] = 2;
    ASSERT_TRUE(tun->inject(packet));
  }
};

TEST(DeviceStop, FailedReadsAreSkippedUntilARunOfThemOrAGoneInterfaceStopsTheDevice) {
  struct Case {
    const char* what;
    int code;
    int times;
    bool stops;
  } cases[] = {
      {"packets the system dropped", EINVAL, 99, false},
      {"a run of failed reads", EINVAL, 100, true},
      {"the interface deleted", wg::test::interfaceGone, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    wg::test::LoopbackUdpSocket peer;
    StoppingDevice d(peer);
    d.tun->failReads(c.code, c.times);
    std::future<void> stopped = d.stopped.get_future();
    if (!c.stops) {
      d.sendToPeer();
      EXPECT_EQ(peer.nextSize(), 148) << "the device no longer reads its interface";
      EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);
      d.device->close();
      continue;
    }
    ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
    {
      std::lock_guard lock(d.mu);
      ASSERT_EQ(d.reasons.size(), 1u);
      EXPECT_NE(d.reasons[0].find(std::strerror(c.code)), std::string::npos) << d.reasons[0];
    }
    d.device->close();
    std::lock_guard lock(d.mu);
    EXPECT_EQ(d.reasons.size(), 1u) << "told once";
  }
}

}  // namespace
