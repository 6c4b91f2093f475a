// Two devices in one process, each on an in-memory TUN, talking over
// loopback UDP. Time is a hand-moved clock, so timers fire when a test says.
#include "engine/device.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "engine/crypto.hpp"
#include "engine/tun/tun_memory.hpp"
#include "tests/support/process_memory.hpp"
#include "tests/unit/engine_test_support.hpp"

namespace wg {

// How a failure message and ctest name the data path of a pair.
void PrintTo(DataPath path, std::ostream* out) { *out << (path == DataPath::native ? "native" : "portable"); }

}  // namespace wg

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

std::string hexOf(std::span<const std::uint8_t> bytes) {
  wg::uapi::Key key;
  std::copy(bytes.begin(), bytes.end(), key.bytes.begin());
  return key.hex();
}

// An IPv4 packet of `size` bytes (at least 20) from 10.0.0.`from` to
// 10.0.0.`to`, its payload a pattern that tells packets apart.
Bytes ipv4Packet(std::size_t size, std::uint8_t from, std::uint8_t to, std::uint8_t seed = 0) {
  Bytes p(size);
  p[0] = 0x45;
  p[2] = std::uint8_t(size >> 8);
  p[3] = std::uint8_t(size);
  p[8] = 64;
  p[9] = 17;
  const std::uint8_t source[4] = {10, 0, 0, from}, destination[4] = {10, 0, 0, to};
  std::copy(source, source + 4, p.begin() + 12);
  std::copy(destination, destination + 4, p.begin() + 16);
  for (std::size_t i = 20; i < size; ++i) p[i] = std::uint8_t(i * 7 + seed);
  return p;
}

// An IPv6 packet of `size` bytes (at least 40) from fd00::`from` to
// fd00::`to`.
Bytes ipv6Packet(std::size_t size, std::uint8_t from, std::uint8_t to) {
  Bytes p(size);
  p[0] = 0x60;
  p[4] = std::uint8_t((size - 40) >> 8);
  p[5] = std::uint8_t(size - 40);
  p[6] = 17;
  p[7] = 64;
  p[8] = p[24] = 0xfd;
  p[23] = from;
  p[39] = to;
  for (std::size_t i = 40; i < size; ++i) p[i] = std::uint8_t(i * 3);
  return p;
}

// Collects log lines, so tests can count what a device did.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  wg::Logger logger() {
    auto sink = [this](const std::string& line) {
      std::lock_guard lock(mu);
      lines.push_back(line);
    };
    return wg::Logger(sink, sink);
  }
  std::string text() {
    std::lock_guard lock(mu);
    std::string out;
    for (const std::string& line : lines) out += "  " + line + "\n";
    return out;
  }
  int count(const std::string& part) {
    std::lock_guard lock(mu);
    return int(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
};

struct Side {
  wg::PrivateKey privateKey;
  wg::PublicKey publicKey{};
  wg::MemoryTun* tun = nullptr;
  wg::UdpBind* bind = nullptr;
  LogLines log;
  std::unique_ptr<wg::Device> device;
  std::uint8_t address = 0;  // 10.0.0.address

  void start(std::uint8_t hostByte, const wg::TimeSource& time, wg::DataPath path = wg::DataPath::native,
             bool timerThread = true, unsigned helpers = 1) {
    address = hostByte;
    auto memory = std::make_unique<wg::MemoryTun>("mem" + std::to_string(hostByte), 1420);
    tun = memory.get();
    auto udp = std::make_unique<wg::UdpBind>(path);
    bind = udp.get();
    device = std::make_unique<wg::Device>(std::move(memory), std::move(udp), log.logger(),
                                          wg::DeviceOptions{&time, helpers, timerThread});
    newKey();
    ASSERT_FALSE(device->up());
  }
  // Gives the device a fresh private key.
  void newKey() {
    ASSERT_TRUE(wg::generatePrivateKey(privateKey));
    ASSERT_TRUE(wg::publicKeyOf(privateKey, publicKey));
    ASSERT_EQ(device->ipcSet("private_key=" + hexOf(privateKey.bytes()) + "\n").errnoValue, 0);
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(device->listenPort()); }
  // Makes `other` our peer; with an endpoint we can initiate.
  void addPeer(const Side& other, bool withEndpoint, const std::string& extra = "") {
    std::string text = "public_key=" + hexOf(other.publicKey) + "\nallowed_ip=10.0.0." +
                       std::to_string(other.address) + "/32\n" + extra;
    if (withEndpoint) text += "endpoint=" + other.endpoint() + "\n";
    ASSERT_EQ(device->ipcSet(text).errnoValue, 0);
  }
  void removePeer(const wg::PublicKey& key) {
    ASSERT_EQ(device->ipcSet("public_key=" + hexOf(key) + "\nremove=true\n").errnoValue, 0);
  }
  int count(const std::string& logged) { return log.count(logged); }
  std::string get(const std::string& key) {
    std::string text = device->ipcGet();
    auto at = text.find("\n" + key + "=");
    if (at == std::string::npos) return "";
    at += key.size() + 2;
    return text.substr(at, text.find('\n', at) - at);
  }
};

// Waits up to 5 s for `done`.
template <class Predicate>
bool waitFor(Predicate done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Initiation timestamps come from the wall clock, whitened to about 16 ms,
// and a responder refuses one that is not newer than the last it accepted:
// with a hand-moved clock, let real time pass between handshakes.
void letTimestampsAdvance() { std::this_thread::sleep_for(20ms); }

// Every pair runs on both UDP data paths: the native one (batched system
// calls) and the portable one a Mac takes (one datagram per call).
class DevicePair : public ::testing::TestWithParam<wg::DataPath> {
 protected:
  void SetUp() override {
    a.start(1, clock, GetParam());
    b.start(2, clock, GetParam());
  }
  void TearDown() override {
    a.device->close();
    b.device->close();
  }
  void connect(bool aKnowsB, bool bKnowsA) {
    a.addPeer(b, aKnowsB);
    b.addPeer(a, bKnowsA);
  }
  // Sends one packet from `from` to `to` through the tunnel and checks that
  // it arrives unchanged.
  void expectDelivered(Side& from, Side& to, std::size_t size, std::uint8_t seed = 0) {
    expectDelivered(from, to, ipv4Packet(size, from.address, to.address, seed));
  }
  void expectDelivered(Side& from, Side& to, const Bytes& packet) {
    ASSERT_TRUE(from.tun->inject(packet));
    std::optional<Bytes> got = to.tun->takeWritten(5s);
    ASSERT_TRUE(got.has_value()) << "packet of " << packet.size() << " bytes lost; the sender logged:\n"
                                 << from.log.text() << "the receiver logged:\n" << to.log.text();
    EXPECT_EQ(*got, packet) << "packet of " << packet.size() << " bytes changed";
  }
  void setPeerOf(Side& side, const Side& peer, const std::string& text) {
    ASSERT_EQ(side.device->ipcSet("public_key=" + hexOf(peer.publicKey) + "\n" + text).errnoValue, 0);
  }

  wg::ManualTimeSource clock;
  Side a, b;
};

TEST_P(DevicePair, HandshakeFromEitherSideThenDataBothWays) {
  connect(true, false);  // only a can initiate at first
  expectDelivered(a, b, 100);
  expectDelivered(b, a, 200);
  EXPECT_EQ(b.get("endpoint"), a.endpoint());
  EXPECT_NE(a.get("last_handshake_time_sec"), "0");
  EXPECT_NE(b.get("last_handshake_time_sec"), "0");
  EXPECT_GT(std::stoull(a.get("tx_bytes")), 100u);
  EXPECT_GT(std::stoull(b.get("rx_bytes")), 100u);

  // Now b starts a fresh session: its new keys must be used both ways.
  ASSERT_EQ(a.device->ipcSet("public_key=" + hexOf(b.publicKey) + "\nremove=true\n").errnoValue, 0);
  ASSERT_EQ(b.device->ipcSet("replace_peers=true\n").errnoValue, 0);
  connect(false, true);
  expectDelivered(b, a, 300);
  expectDelivered(a, b, 400);
}

TEST_P(DevicePair, EveryPacketSizeUpToTheMtuArrivesIntact) {
  connect(true, true);
  for (std::size_t size = 20; size <= 1420; ++size) expectDelivered(a, b, size, std::uint8_t(size));
  for (std::size_t size = 1420; size >= 1400; --size) expectDelivered(b, a, size);
}

TEST_P(DevicePair, DropsPacketsFromAddressesThePeerDoesNotOwn) {
  connect(true, true);
  expectDelivered(a, b, 59);
  ASSERT_TRUE(a.tun->inject(ipv4Packet(60, 1, 2)));
  ASSERT_TRUE(a.tun->inject(ipv4Packet(60, 99, 2)));  // b's peer a does not own 10.0.0.99
  ASSERT_TRUE(a.tun->inject(ipv4Packet(61, 1, 2)));
  EXPECT_EQ(b.tun->takeWritten(5s)->size(), 60u);
  EXPECT_EQ(b.tun->takeWritten(5s)->size(), 61u) << "the spoofed packet must not arrive";
}

TEST_P(DevicePair, EndpointFollowsThePeersNewAddress) {
  connect(true, false);
  expectDelivered(a, b, 100);
  // a moves to a port the system picks (as after a network change); b
  // learns it from the next authenticated packet and answers there. The
  // port in use is named first, so that port 0 is a change; the new sockets
  // are bound before the old ones close, so the port cannot stay the same.
  const std::uint16_t old = a.device->listenPort();
  ASSERT_EQ(a.device->ipcSet("listen_port=" + std::to_string(old) + "\n").errnoValue, 0);
  ASSERT_EQ(a.device->ipcSet("listen_port=0\n").errnoValue, 0);
  ASSERT_NE(a.device->listenPort(), 0);
  ASSERT_NE(a.device->listenPort(), old);
  expectDelivered(a, b, 110);
  EXPECT_EQ(b.get("endpoint"), a.endpoint());
  expectDelivered(b, a, 120);
}

TEST_P(DevicePair, AnswersLeaveFromTheAddressThePeerWroteTo) {
  // b listens on every address of 127/8; a writes to 127.0.0.2. Were b's
  // answers to leave from the address routing picks (127.0.0.1), a would see
  // b's endpoint move there.
  const std::string written = "127.0.0.2:" + std::to_string(b.device->listenPort());
  a.addPeer(b, false, "endpoint=" + written + "\n");
  b.addPeer(a, false);
  expectDelivered(a, b, 100);
  expectDelivered(b, a, 101);
  expectDelivered(b, a, 102);
  EXPECT_EQ(a.get("endpoint"), written);
}

TEST_P(DevicePair, Ipv6InsideTheTunnelAndAsTheEndpointAndRoamingBetweenFamilies) {
  const std::string portOfA = std::to_string(a.device->listenPort()), portOfB = std::to_string(b.device->listenPort());
  a.addPeer(b, false, "allowed_ip=fd00::2/128\nendpoint=[::1]:" + portOfB + "\n");
  b.addPeer(a, false, "allowed_ip=fd00::1/128\n");
  expectDelivered(a, b, ipv6Packet(100, 1, 2));
  EXPECT_EQ(b.get("endpoint"), "[::1]:" + portOfA);
  expectDelivered(b, a, ipv6Packet(1420, 2, 1));
  expectDelivered(b, a, 120);

  // The source check holds for IPv6: a spoofed inner source is dropped.
  ASSERT_TRUE(a.tun->inject(ipv6Packet(60, 99, 2)));
  ASSERT_TRUE(a.tun->inject(ipv6Packet(61, 1, 2)));
  EXPECT_EQ(b.tun->takeWritten(5s).value_or(Bytes()).size(), 61u) << "the spoofed packet must not arrive";

  // a moves to IPv4 and back; b follows each time and answers there.
  for (const std::string& endpoint : {"127.0.0.1:" + portOfB, "[::1]:" + portOfB}) {
    setPeerOf(a, b, "endpoint=" + endpoint + "\n");
    expectDelivered(a, b, ipv6Packet(80, 1, 2));
    EXPECT_EQ(b.get("endpoint"), endpoint.substr(0, endpoint.rfind(':') + 1) + portOfA);
    expectDelivered(b, a, ipv6Packet(90, 2, 1));
  }
}

TEST_P(DevicePair, PaddingFollowsTheInterfaceMtu) {
  connect(true, true);
  expectDelivered(a, b, 100);
  struct Case {
    int mtu;
    std::size_t datagram;  // for a 1300-byte packet: header, padded plaintext, tag
  } cases[] = {
      {1420, 16 + 1312 + 16},  // padded to a multiple of 16
      {1300, 16 + 1300 + 16},  // never past the MTU
      {1310, 16 + 1310 + 16},
      {1420, 16 + 1312 + 16},
  };
  for (const Case& c : cases) {
    a.tun->setMtu(c.mtu);
    const auto before = std::stoull(b.get("rx_bytes"));
    expectDelivered(a, b, 1300);
    EXPECT_EQ(std::stoull(b.get("rx_bytes")) - before, c.datagram) << "MTU " << c.mtu;
  }
}

TEST_P(DevicePair, ATemporaryTunReadFailureIsRetriedAndLoggedAtMostOnceASecond) {
  connect(true, true);
  expectDelivered(a, b, 100);
  a.tun->failReads(ENOBUFS, 5);
  expectDelivered(a, b, 101);
  EXPECT_EQ(a.log.count("; retrying"), 1) << "the clock did not move: repeats are held back";
  clock.advance(1s);
  a.tun->failReads(ENOBUFS, 1);
  expectDelivered(a, b, 102);
  EXPECT_EQ(a.log.count("; retrying (and 4 more like it)"), 1);
  expectDelivered(b, a, 103);
}

TEST_P(DevicePair, ATunInterfaceGoneForGoodStopsTheDeviceAndSaysSo) {
  connect(true, true);
  expectDelivered(a, b, 100);
  a.tun->failReads(wg::test::interfaceGone, 1);
  ASSERT_TRUE(waitFor([&] { return a.log.count("; the device stops") == 1; }));
  EXPECT_EQ(a.device->listenPort(), 0) << "its sockets are closed too";
  EXPECT_EQ(a.device->up().text(), "device: closed");
  a.device->close();
}

TEST_P(DevicePair, AnInterfaceThatIsDownDropsPacketsUntilItIsUpAndOnlyAGoneOneStops) {
  connect(true, true);
  expectDelivered(a, b, 100);
  // Down (EIO): each write drops its packets, more than any run that used
  // to stop the device, and says so once while the clock stands still.
  constexpr int failedWrites = 150;
  b.tun->failWrites(EIO, failedWrites);
  for (int left = failedWrites - 1; left >= 0; --left) {
    ASSERT_TRUE(a.tun->inject(ipv4Packet(60, 1, 2)));
    ASSERT_TRUE(waitFor([&] { return b.tun->writeFailuresLeft() == left; })) << b.log.text();
  }
  EXPECT_EQ(b.count("is down: packets from peers are dropped until it is up"), 1) << b.log.text();
  EXPECT_EQ(b.count("the device stops"), 0);
  expectDelivered(a, b, 101);
  expectDelivered(b, a, 102);
  // Gone: the first failed write stops the device.
  b.tun->failWrites(wg::test::interfaceGone, 1);
  ASSERT_TRUE(a.tun->inject(ipv4Packet(60, 1, 2)));
  EXPECT_TRUE(waitFor([&] { return b.count("; the device stops") == 1; })) << b.log.text();
}

TEST_P(DevicePair, ADatagramTheSystemRefusesIsCountedInTheSecondlyDropLine) {
  a.addPeer(b, false, "endpoint=127.0.0.1:0\n");  // every send to port 0 fails (EINVAL)
  ASSERT_TRUE(a.tun->inject(ipv4Packet(60, 1, 2)));
  ASSERT_TRUE(waitFor([&] { return a.count("sending handshake initiation") == 1; }));
  std::this_thread::sleep_for(100ms);  // the initiation is sent right after it is logged
  clock.advance(1s);
  EXPECT_TRUE(waitFor([&] { return a.count("datagrams dropped: 0 no buffer space, 1 refused") == 1; })) << a.log.text();
}

TEST_P(DevicePair, KeepalivesAndRekeyFollowTheTimers) {
  connect(true, false);
  expectDelivered(a, b, 100);
  // b received data and sends nothing back: after KEEPALIVE_TIMEOUT it sends
  // a keepalive (32 bytes) that a counts.
  const auto rxBefore = std::stoull(a.get("rx_bytes"));
  clock.advance(wg::KEEPALIVE_TIMEOUT + 1s);
  b.device->runTimers();
  waitFor([&] { return std::stoull(a.get("rx_bytes")) > rxBefore; });
  EXPECT_EQ(std::stoull(a.get("rx_bytes")), rxBefore + wg::MESSAGE_KEEPALIVE_SIZE);

  // After REKEY_AFTER_TIME the initiator's next packet starts a new handshake.
  const std::int64_t bHandshake = b.device->peerCounters()[0].lastHandshakeNs;
  const int answered = b.log.count("answering a handshake initiation");
  letTimestampsAdvance();
  clock.advance(wg::REKEY_AFTER_TIME);
  expectDelivered(a, b, 130);
  EXPECT_TRUE(waitFor([&] { return b.log.count("answering a handshake initiation") == answered + 1; }));
  expectDelivered(b, a, 140);
  // a's keepalive that confirms the new keypair to b must not count below.
  ASSERT_TRUE(waitFor([&] { return a.count("handshake complete") == 2; }));
  ASSERT_TRUE(waitFor([&] { return b.device->peerCounters()[0].lastHandshakeNs != bHandshake; }));

  // A persistent keepalive goes out at once and again after its interval.
  const auto bRx = std::stoull(b.get("rx_bytes"));
  ASSERT_EQ(a.device->ipcSet("public_key=" + hexOf(b.publicKey) + "\npersistent_keepalive_interval=25\n").errnoValue, 0);
  a.device->runTimers();
  clock.advance(25s);
  a.device->runTimers();
  EXPECT_TRUE(waitFor([&] { return std::stoull(b.get("rx_bytes")) == bRx + 2 * wg::MESSAGE_KEEPALIVE_SIZE; }));
}

TEST_P(DevicePair, TheTimerThreadRunsDueTimersOnItsOwn) {
  // Nothing here calls runTimers: the device's own thread must notice a
  // deadline the clock has passed, and one a set brings forward.
  connect(true, false);
  expectDelivered(a, b, 100);
  const auto aRx = std::stoull(a.get("rx_bytes"));
  clock.advance(wg::KEEPALIVE_TIMEOUT + 1s);  // b's keepalive is due; a's new handshake is not
  EXPECT_TRUE(waitFor([&] { return std::stoull(a.get("rx_bytes")) == aRx + wg::MESSAGE_KEEPALIVE_SIZE; }));

  const auto bRx = std::stoull(b.get("rx_bytes"));
  setPeerOf(a, b, "persistent_keepalive_interval=25\n");  // the first one is due at once
  EXPECT_TRUE(waitFor([&] { return std::stoull(b.get("rx_bytes")) == bRx + wg::MESSAGE_KEEPALIVE_SIZE; }));
}

TEST_P(DevicePair, GivesUpAfterTheAttemptTimeAndDropsStagedPackets) {
  // b never hears of a: a's initiations go unanswered.
  a.addPeer(b, true);
  ASSERT_TRUE(a.tun->inject(ipv4Packet(100, 1, 2)));
  ASSERT_TRUE(waitFor([&] { return a.log.count("sending handshake initiation") == 1; }));
  constexpr int initiations = 20;  // the first and MAX_TIMER_HANDSHAKES + 1 retries
  for (int retry = 0; retry < initiations; ++retry) {
    clock.advance(wg::REKEY_TIMEOUT + wg::REKEY_TIMEOUT_JITTER_MAX + 1ms);
    a.device->runTimers();
  }
  EXPECT_EQ(a.log.count("sending handshake initiation"), initiations);
  EXPECT_EQ(a.log.count("giving up"), 1);
  // The staged packet was dropped: once b knows a, nothing stale arrives.
  EXPECT_TRUE(waitFor([&] { return b.log.count("from an unknown peer") == initiations; }));
  letTimestampsAdvance();
  b.addPeer(a, false);
  expectDelivered(a, b, 77);
}

TEST_P(DevicePair, IgnoresMalformedDatagramsAndKeepsWorking) {
  connect(true, true);
  expectDelivered(a, b, 100);
  const wg::Endpoint source = *wg::Endpoint::parse(a.endpoint());
  struct Case { std::uint8_t type; std::size_t size; } cases[] = {
      {1, 147}, {1, 149}, {1, 4000}, {2, 91}, {2, 148}, {2, 4000}, {3, 63}, {3, 200},
      {4, 31}, {4, 32}, {4, 1500}, {0, 100}, {5, 148}, {1, 0}, {4, 3},
  };
  for (const Case& c : cases) {
    Bytes payload(c.size, 0xab);
    if (c.size >= 4) payload[0] = c.type, payload[1] = payload[2] = payload[3] = 0;
    wg::Datagram datagram{payload.data(), payload.size(), payload.size(), source};
    b.device->receive(std::span(&datagram, 1));
  }
  expectDelivered(a, b, 101);
  expectDelivered(b, a, 102);
}

TEST_P(DevicePair, ClosesWithTrafficInFlight) {
  connect(true, true);
  expectDelivered(a, b, 100);
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    for (int i = 0; i < 20000 && !stop; ++i) {
      a.tun->inject(ipv4Packet(1400, 1, 2));
      b.tun->inject(ipv4Packet(1400, 2, 1));
    }
  });
  EXPECT_TRUE(b.tun->takeWritten(5s).has_value()) << "traffic flows when the devices close";
  a.device->close();
  b.device->close();
  stop = true;
  flood.join();
  EXPECT_EQ(a.device->up().text(), "device: closed");
}

// The Mac's default: crypto helpers beside the reader threads, each batch
// sealed and opened on all of them and sent and delivered in order.
class ParallelPair : public DevicePair {
 protected:
  void SetUp() override {}
  void startWith(unsigned helpers) {
    a.start(1, clock, GetParam(), true, helpers);
    b.start(2, clock, GetParam(), true, helpers);
  }
};

TEST_P(ParallelPair, BurstsBothWaysArriveWholeAndInOrderSealedAndOpenedOnTheHelpers) {
  for (unsigned helpers : {1u, 3u}) {
    SCOPED_TRACE(std::to_string(helpers) + " helpers");
    startWith(helpers);
    connect(true, true);
    expectDelivered(a, b, 100);  // the handshake, so the bursts go out at once
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      // Each burst reaches the sender's TUN reader at once, so it seals
      // batches the helpers are woken for; whether one of them takes a share
      // before the reader has done the batch alone is up to the scheduler:
      // burst (for 5 s at most) until the sender's helpers have sealed and
      // the receiver's opened.
      const std::uint64_t sealed = from->device->cryptoItemsOnHelpers();
      const std::uint64_t opened = to->device->cryptoItemsOnHelpers();
      auto helped = [&] {
        return from->device->cryptoItemsOnHelpers() > sealed && to->device->cryptoItemsOnHelpers() > opened;
      };
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (!helped() && std::chrono::steady_clock::now() < deadline) {
        std::vector<Bytes> burst;
        for (int i = 0; i < 300; ++i) burst.push_back(ipv4Packet(40 + i % 200, from->address, to->address, std::uint8_t(i)));
        ASSERT_TRUE(from->tun->inject(burst));
        for (std::size_t i = 0; i < burst.size(); ++i) {
          std::optional<Bytes> got = to->tun->takeWritten(5s);
          ASSERT_TRUE(got.has_value()) << "packet " << i << " of the burst from 10.0.0." << int(from->address) << " lost";
          ASSERT_EQ(*got, burst[i]) << "packet " << i << " of the burst from 10.0.0." << int(from->address);
        }
      }
      EXPECT_GT(from->device->cryptoItemsOnHelpers(), sealed) << "no helper of 10.0.0." << int(from->address) << " sealed";
      EXPECT_GT(to->device->cryptoItemsOnHelpers(), opened) << "no helper of 10.0.0." << int(to->address) << " opened";
    }
    a.device->close();
    b.device->close();
  }
}

// A pair whose timers run only when a test calls runTimers(): nothing fires
// behind the test's back when it moves the clock.
class QuietPair : public DevicePair {
 protected:
  void SetUp() override {
    a.start(1, clock, GetParam(), false);
    b.start(2, clock, GetParam(), false);
  }
  // How many initiations b has answered.
  int answered() { return b.count("answering a handshake initiation"); }
  // Waits until b has answered `n` initiations in all.
  ::testing::AssertionResult answeredReaches(int n) {
    if (waitFor([&] { return answered() == n; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "b answered " << answered() << " initiations, not " << n
                                         << "; a logged:\n" << a.log.text() << "b logged:\n" << b.log.text();
  }
};

TEST_P(QuietPair, TheKeyInUseChangesNothingANewKeyHandshakesAtOnce) {
  connect(true, false);
  expectDelivered(a, b, 100);
  ASSERT_EQ(answered(), 1);

  // The key in use, in upper case: the session goes on, no handshake.
  std::string same = hexOf(a.privateKey.bytes());
  std::transform(same.begin(), same.end(), same.begin(), ::toupper);
  ASSERT_EQ(a.device->ipcSet("private_key=" + same + "\n").errnoValue, 0);
  expectDelivered(a, b, 101);
  expectDelivered(b, a, 102);
  EXPECT_EQ(answered(), 1);
  EXPECT_EQ(a.count("sending handshake initiation"), 1);

  // A new key: what b still sends under the old session arrives...
  const wg::PublicKey oldKey = a.publicKey;
  a.newKey();
  expectDelivered(b, a, 103);
  // ...and once b knows the new key, a's next packet gets its handshake at
  // once, with the clock standing still.
  b.removePeer(oldKey);
  b.addPeer(a, false);
  letTimestampsAdvance();
  expectDelivered(a, b, 104);
  EXPECT_EQ(answered(), 2);
  expectDelivered(b, a, 105);
}

// Plays a peer of b by hand, on a socket of its own, so a test can hold the
// handshake at any step.
struct HandPeer {
  wg::PrivateKey privateKey;
  wg::StaticIdentity identity;
  int fd = -1;
  std::uint16_t port = 0;

  HandPeer() {
    EXPECT_TRUE(wg::generatePrivateKey(privateKey));
    identity = *wg::StaticIdentity::fromPrivateKey(privateKey);
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port = ntohs(address.sin_port);
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~HandPeer() { ::close(fd); }

  void sendTo(const Side& side, std::span<const std::uint8_t> message) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(side.device->listenPort());
    ASSERT_EQ(::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              ssize_t(message.size()));
  }
  // The next datagram that reaches us, empty after 5 s of silence.
  Bytes receive() {
    Bytes buffer(2048);
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    buffer.resize(n > 0 ? std::size_t(n) : 0);
    return buffer;
  }
  // Whether a datagram reaches us within `wait`.
  bool hears(std::chrono::milliseconds wait) {
    pollfd ready{fd, POLLIN, 0};
    return ::poll(&ready, 1, int(wait.count())) == 1;
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port); }
  // Hands `message` to the receive path of `side` as its socket reader
  // would, from our endpoint: the path has run when this returns.
  void deliverTo(const Side& side, Bytes message) const {
    wg::Datagram datagram{message.data(), message.size(), message.size(), *wg::Endpoint::parse(endpoint())};
    side.device->receive(std::span(&datagram, 1));
  }
  // An initiation to `side`, its macs from `cookies` (mac2 once it holds a
  // cookie), handed to the receive path `copies` times at once.
  void floodWithInitiations(const Side& side, wg::CookieGenerator& cookies, wg::TimePoint now, int copies) const {
    wg::Handshake handshake(side.publicKey);
    Result<wg::MessageInitiation> initiation =
        handshake.createInitiation(identity, 7, wg::tai64n(std::chrono::system_clock::now()));
    ASSERT_TRUE(initiation.ok());
    ASSERT_TRUE(cookies.addMacs(initiation->asBytes(), now));
    const Bytes message(initiation->asBytes().begin(), initiation->asBytes().end());
    std::vector<Bytes> messages(std::size_t(copies), message);
    std::vector<wg::Datagram> datagrams;
    const wg::Endpoint source = *wg::Endpoint::parse(endpoint());
    for (Bytes& m : messages) datagrams.push_back({m.data(), m.size(), m.size(), source});
    side.device->receive(datagrams);
  }
  // Completes a handshake with `side`, which must know our key, as its
  // initiator; the keypair we send under (null after a failure).
  std::shared_ptr<wg::Keypair> handshakeWith(const Side& side, wg::TimePoint now) {
    wg::Handshake handshake(side.publicKey);
    wg::CookieGenerator cookies(side.publicKey);
    Result<wg::MessageInitiation> initiation =
        handshake.createInitiation(identity, 7, wg::tai64n(std::chrono::system_clock::now()));
    if (!initiation.ok() || !cookies.addMacs(initiation->asBytes(), now)) return nullptr;
    sendTo(side, initiation->asBytes());
    const Bytes answer = receive();
    std::optional<wg::MessageResponse> response = wg::MessageResponse::fromBytes(answer);
    EXPECT_TRUE(response.has_value()) << "an answer of " << answer.size() << " bytes";
    if (!response) return nullptr;
    Result<std::shared_ptr<wg::Keypair>> keypair = handshake.consumeResponse(identity, *response, now);
    return keypair.ok() ? *keypair : nullptr;
  }
  // A transport message carrying `packet` under `counter`.
  static Bytes seal(const wg::Keypair& keypair, std::uint64_t counter, const Bytes& packet) {
    Bytes message(wg::MESSAGE_TRANSPORT_OVERHEAD + wg::paddedSize(packet.size(), 1420));
    std::copy(packet.begin(), packet.end(), message.begin() + wg::MESSAGE_TRANSPORT_HEADER_SIZE);
    wg::AeadContext aead;
    std::optional<std::size_t> size = wg::sealTransport(aead, keypair, counter, message, packet.size(), 1420);
    EXPECT_TRUE(size.has_value());
    message.resize(size.value_or(0));
    return message;
  }
};

TEST_P(QuietPair, AnsweringAnInitiationCountsAsAHandshakeSoNoSecondOneCrossesIt) {
  HandPeer peer;
  ASSERT_EQ(b.device->ipcSet("public_key=" + hexOf(peer.identity.publicKey) + "\nallowed_ip=10.0.0.1/32\n").errnoValue, 0);
  std::shared_ptr<wg::Keypair> keypair = peer.handshakeWith(b, clock.now());
  ASSERT_TRUE(keypair);

  // b has data for us before our first message under the new keypair: it
  // waits for it rather than initiating a second handshake.
  const Bytes packet = ipv4Packet(60, 2, 1);
  ASSERT_TRUE(b.tun->inject(packet));
  ASSERT_TRUE(b.tun->waitDrained(5s));  // b's TUN reader has it
  peer.sendTo(b, HandPeer::seal(*keypair, 0, {}));

  Bytes next = peer.receive();
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next[0], wg::MESSAGE_TRANSPORT) << "b sent message type " << int(next[0]);
  wg::AeadContext aead;
  std::optional<std::size_t> opened = wg::openTransport(aead, *keypair, next);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(Bytes(next.begin() + wg::MESSAGE_TRANSPORT_HEADER_SIZE,
                  next.begin() + wg::MESSAGE_TRANSPORT_HEADER_SIZE + packet.size()),
            packet);
  EXPECT_EQ(b.count("sending handshake initiation"), 0);
}

TEST_P(QuietPair, EachCounterArrivesOnceAndOnlyAFreshAuthenticPacketMovesTheEndpoint) {
  HandPeer peer, elsewhere;
  ASSERT_EQ(b.device->ipcSet("public_key=" + hexOf(peer.identity.publicKey) + "\nallowed_ip=10.0.0.1/32\n").errnoValue, 0);
  std::shared_ptr<wg::Keypair> keypair = peer.handshakeWith(b, clock.now());
  ASSERT_TRUE(keypair);
  ASSERT_EQ(b.get("endpoint"), peer.endpoint());
  // Each counter's packet has a size of its own.
  auto packetOf = [](std::uint64_t counter) { return ipv4Packet(40 + counter % 1000, 1, 2); };

  struct Case {
    std::uint64_t counter;
    bool delivered;
  } cases[] = {
      {0, true}, {0, false}, {2, true}, {1, true}, {1, false},
      {8200, true},
      {5, false},  // more than the window (8128) below the highest
      {8201, true},  // after the others: what was to arrive is in before it
  };
  for (const Case& c : cases) peer.sendTo(b, HandPeer::seal(*keypair, c.counter, packetOf(c.counter)));
  for (const Case& c : cases) {
    if (!c.delivered) continue;
    std::optional<Bytes> got = b.tun->takeWritten(5s);
    ASSERT_TRUE(got.has_value()) << "counter " << c.counter << " lost";
    EXPECT_EQ(got->size(), packetOf(c.counter).size()) << "counter " << c.counter << " expected";
  }

  // From another address, as the reader hands them over: a fresh message
  // with one tag byte flipped, and a replay. Neither moves the endpoint.
  const wg::Endpoint there = *wg::Endpoint::parse(elsewhere.endpoint());
  Bytes forged = HandPeer::seal(*keypair, 8202, packetOf(8202));
  forged.back() ^= 1;
  for (Bytes message : {forged, HandPeer::seal(*keypair, 2, packetOf(2))}) {
    wg::Datagram datagram{message.data(), message.size(), message.size(), there};
    b.device->receive(std::span(&datagram, 1));
    EXPECT_EQ(b.get("endpoint"), peer.endpoint()) << "after a message with counter " << (message[8] | message[9] << 8);
  }
  // A fresh authentic one from there does.
  elsewhere.sendTo(b, HandPeer::seal(*keypair, 8203, packetOf(8203)));
  EXPECT_EQ(b.tun->takeWritten(5s).value_or(Bytes()), packetOf(8203));
  EXPECT_EQ(b.get("endpoint"), elsewhere.endpoint());
}

// Under load (the handshake queue past UNDER_LOAD_QUEUE_THRESHOLD, and for
// UNDER_LOAD_AFTER_TIME after) b answers an initiation without mac2 with a
// cookie reply; a takes the cookie and its retry, with mac2, completes. A
// flood with valid mac2 from one source gets through at the limit's rate
// only. Nothing here moves b's clock by more than that time unless a flood
// loads b again.
TEST_P(QuietPair, UnderLoadACookieLetsTheInitiatorThroughAndOneSourceOnlyAtItsRate) {
  // a writes to b over IPv6: the limit is per address, and the strangers
  // below are at 127.0.0.1 (the one address of 127/8 a Mac has).
  a.addPeer(b, false, "endpoint=[::1]:" + std::to_string(b.device->listenPort()) + "\n");
  b.addPeer(a, false);
  // Strangers to b: `load` fills b's queue, `marker` follows each flood (its
  // cookie reply says b is under load and has taken everything before it),
  // `flooder` floods with mac2. Only the flooder's messages meet the limit.
  HandPeer load, marker, flooder;
  wg::CookieGenerator loadMacs(b.publicKey), markerMacs(b.publicKey), flooderMacs(b.publicKey);
  auto drained = [&]() -> ::testing::AssertionResult {
    marker.floodWithInitiations(b, markerMacs, clock.now(), 1);
    const Bytes reply = marker.receive();
    if (reply.size() == wg::MESSAGE_COOKIE_REPLY_SIZE && reply[0] == wg::MESSAGE_COOKIE_REPLY) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the marker got " << reply.size() << " bytes, no cookie reply";
  };
  auto loadB = [&] {
    load.floodWithInitiations(b, loadMacs, clock.now(), 2 * int(wg::UNDER_LOAD_QUEUE_THRESHOLD));
    return drained();
  };
  ASSERT_TRUE(loadB());
  EXPECT_TRUE(load.hears(0ms)) << "no cookie reply for the flood";

  // a's first initiation gets a cookie reply, not an answer...
  const Bytes packet = ipv4Packet(100, 1, 2);
  ASSERT_TRUE(a.tun->inject(packet));
  ASSERT_TRUE(waitFor([&] { return a.count("took a cookie") == 1; })) << a.log.text();
  EXPECT_EQ(answered(), 0);
  // ...and its retry, with mac2, is answered while b is under load again.
  clock.advance(wg::REKEY_TIMEOUT + wg::REKEY_TIMEOUT_JITTER_MAX + 1ms);
  ASSERT_TRUE(loadB());
  a.device->runTimers();
  EXPECT_TRUE(answeredReaches(1));
  EXPECT_EQ(b.tun->takeWritten(5s).value_or(Bytes()), packet);
  EXPECT_EQ(a.count("handshake complete"), 1);

  // The flooder takes a cookie too, then floods with mac2: a burst passes at
  // once, then HANDSHAKES_PER_SECOND_UNDER_LOAD a second.
  flooder.floodWithInitiations(b, flooderMacs, clock.now(), 1);
  std::optional<wg::MessageCookieReply> cookie = wg::MessageCookieReply::fromBytes(flooder.receive());
  ASSERT_TRUE(cookie.has_value());
  ASSERT_FALSE(flooderMacs.consumeReply(*cookie, clock.now()));
  struct Round {
    wg::Clock::duration after;
    int passed;
  } rounds[] = {
      {0ms, int(wg::HANDSHAKE_BURST_UNDER_LOAD)},
      {0ms, 0},
      {100ms, int(wg::HANDSHAKES_PER_SECOND_UNDER_LOAD) / 10},
  };
  for (const Round& round : rounds) {
    clock.advance(round.after);
    const int before = b.count("from an unknown peer");
    flooder.floodWithInitiations(b, flooderMacs, clock.now(), 2 * int(wg::UNDER_LOAD_QUEUE_THRESHOLD));
    ASSERT_TRUE(drained());
    EXPECT_EQ(b.count("from an unknown peer") - before, round.passed)
        << "of a flood " << std::chrono::duration_cast<std::chrono::milliseconds>(round.after).count()
        << " ms after the last";
  }
}

// Each check on the inner packet, for both families: a packet passes only
// whole (no longer than the plaintext, padding included, since the receiver
// cannot tell padding from data) and from an address the peer owns, and is
// cut to the length its header gives.
TEST_P(QuietPair, InnerPacketsArriveCutToTheirLengthOnlyWholeAndFromThePeer) {
  HandPeer peer;
  ASSERT_EQ(b.device->ipcSet("public_key=" + hexOf(peer.identity.publicKey) +
                             "\nallowed_ip=10.0.0.1/32\nallowed_ip=fd00::1/128\n").errnoValue, 0);
  std::shared_ptr<wg::Keypair> keypair = peer.handshakeWith(b, clock.now());
  ASSERT_TRUE(keypair);
  // `packet` with the length field of its header set to `length`.
  auto claiming = [](Bytes packet, std::size_t length) {
    if (packet[0] >> 4 == 4) {
      packet[2] = std::uint8_t(length >> 8), packet[3] = std::uint8_t(length);
    } else {
      packet[4] = std::uint8_t((length - 40) >> 8), packet[5] = std::uint8_t(length - 40);
    }
    return packet;
  };
  Bytes version5 = ipv4Packet(60, 1, 2);
  version5[0] = 0x55;
  Bytes v4Header = ipv4Packet(20, 1, 2);
  v4Header.resize(16);  // a plaintext of 16 bytes: not even a header
  Bytes v6Header = ipv6Packet(40, 1, 2);
  v6Header.resize(32);
  struct Case {
    const char* name;
    Bytes packet;       // sealed, padded to a multiple of 16
    std::size_t kept;   // the bytes delivered, 0 for none
  } cases[] = {
      {"IPv4, whole", ipv4Packet(60, 1, 2), 60},
      {"IPv4 claiming less than it has", claiming(ipv4Packet(60, 1, 2), 40), 40},
      {"IPv4 claiming its padding too", claiming(ipv4Packet(60, 1, 2), 64), 64},
      {"IPv4 claiming a byte past its padding", claiming(ipv4Packet(60, 1, 2), 65), 0},
      {"IPv4 claiming less than its header", claiming(ipv4Packet(60, 1, 2), 19), 0},
      {"IPv4 shorter than its header", v4Header, 0},
      {"IPv4 from an address the peer does not own", ipv4Packet(60, 99, 2), 0},
      {"IPv6, whole", ipv6Packet(100, 1, 2), 100},
      {"IPv6, its header alone", ipv6Packet(40, 1, 2), 40},
      {"IPv6 claiming less than it has", claiming(ipv6Packet(100, 1, 2), 60), 60},
      {"IPv6 claiming its padding too", claiming(ipv6Packet(100, 1, 2), 112), 112},
      {"IPv6 claiming a byte past its padding", claiming(ipv6Packet(100, 1, 2), 113), 0},
      {"IPv6 claiming far more", claiming(ipv6Packet(100, 1, 2), 1040), 0},
      {"IPv6 shorter than its header", v6Header, 0},
      {"IPv6 from an address the peer does not own", ipv6Packet(100, 99, 2), 0},
      {"neither IPv4 nor IPv6", version5, 0},
  };
  std::uint64_t counter = 0;
  for (const Case& c : cases) {
    Bytes padded = c.packet;
    padded.resize(wg::paddedSize(padded.size(), 1420));
    peer.deliverTo(b, HandPeer::seal(*keypair, counter++, c.packet));
    std::optional<Bytes> got = b.tun->takeWritten(0ms);
    if (c.kept == 0) {
      EXPECT_FALSE(got.has_value()) << c.name << ": " << got.value_or(Bytes()).size() << " bytes delivered";
    } else {
      EXPECT_EQ(got.value_or(Bytes()), Bytes(padded.begin(), padded.begin() + long(c.kept))) << c.name;
    }
  }
}

// A keepalive wants no answer (two peers answering each other's would never
// fall quiet); data does, a keepalive after KEEPALIVE_TIMEOUT. That keepalive
// is no data either: it does not wait for an answer of its own.
TEST_P(QuietPair, AKeepaliveIsNotAnsweredAndDataIs) {
  HandPeer peer;
  ASSERT_EQ(b.device->ipcSet("public_key=" + hexOf(peer.identity.publicKey) + "\nallowed_ip=10.0.0.1/32\n").errnoValue, 0);
  std::shared_ptr<wg::Keypair> keypair = peer.handshakeWith(b, clock.now());
  ASSERT_TRUE(keypair);
  struct Case {
    const char* name;
    Bytes packet;
    bool answered;
  } cases[] = {
      {"a keepalive", {}, false},
      {"data", ipv4Packet(60, 1, 2), true},
  };
  std::uint64_t counter = 0;
  for (const Case& c : cases) {
    peer.deliverTo(b, HandPeer::seal(*keypair, counter++, c.packet));
    clock.advance(wg::KEEPALIVE_TIMEOUT);
    b.device->runTimers();
    const bool heard = peer.hears(c.answered ? 5000ms : 200ms);
    EXPECT_EQ(heard, c.answered) << c.name;
    if (heard) {
      EXPECT_EQ(peer.receive().size(), wg::MESSAGE_KEEPALIVE_SIZE) << c.name;
    }
    b.tun->takeWritten(0ms);
  }
  clock.advance(wg::KEEPALIVE_TIMEOUT + wg::REKEY_TIMEOUT + wg::REKEY_TIMEOUT_JITTER_MAX + 1ms);
  b.device->runTimers();
  EXPECT_FALSE(peer.hears(200ms)) << "b's keepalive waited for an answer: " << peer.receive().size() << " bytes";
}

// A keypair receives until it is REJECT_AFTER_TIME old, and not from then on.
TEST_P(QuietPair, NothingIsReceivedUnderAKeypairOnceItIsRejectAfterTimeOld) {
  HandPeer peer;
  ASSERT_EQ(b.device->ipcSet("public_key=" + hexOf(peer.identity.publicKey) + "\nallowed_ip=10.0.0.1/32\n").errnoValue, 0);
  const wg::TimePoint derived = clock.now();
  std::shared_ptr<wg::Keypair> keypair = peer.handshakeWith(b, derived);
  ASSERT_TRUE(keypair);
  struct Case {
    wg::Clock::duration age;
    bool delivered;
  } cases[] = {
      {0s, true},
      {wg::REJECT_AFTER_TIME - 1ms, true},
      {wg::REJECT_AFTER_TIME, false},
      {wg::REJECT_AFTER_TIME + 1h, false},
  };
  std::uint64_t counter = 0;
  for (const Case& c : cases) {
    clock.advance(derived + c.age - clock.now());
    const auto rx = std::stoull(b.get("rx_bytes"));
    const Bytes packet = ipv4Packet(60, 1, 2, std::uint8_t(counter));
    peer.deliverTo(b, HandPeer::seal(*keypair, counter++, packet));
    const std::string age = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(c.age).count()) + " ms";
    if (c.delivered) {
      EXPECT_EQ(b.tun->takeWritten(0ms).value_or(Bytes()), packet) << "at an age of " << age;
    } else {
      EXPECT_FALSE(b.tun->takeWritten(0ms).has_value()) << "at an age of " << age;
      EXPECT_EQ(std::stoull(b.get("rx_bytes")), rx) << "at an age of " << age << ": a refused message counts";
    }
  }
}

TEST_P(QuietPair, ReceivingUnderAnAgingKeypairAsksForANewOneInEveryRotation) {
  connect(true, false);
  expectDelivered(a, b, 100);
  const auto askAt = wg::REJECT_AFTER_TIME - wg::KEEPALIVE_TIMEOUT - wg::REKEY_TIMEOUT;  // 165 s
  for (int rotation = 1; rotation <= 4; ++rotation) {
    letTimestampsAdvance();
    clock.advance(askAt - 1s);
    expectDelivered(b, a, 110);
    clock.advance(1s);
    expectDelivered(b, a, 120);
    EXPECT_TRUE(answeredReaches(rotation + 1)) << "rotation " << rotation;
    // a's first packet under the new keypair confirms it to b.
    expectDelivered(a, b, 130);
    EXPECT_EQ(answered(), rotation + 1) << "rotation " << rotation;
  }
}

TEST_P(QuietPair, KeypairsAreReplacedAtTheirMessageAndTimeLimits) {
  connect(true, false);
  expectDelivered(a, b, 100);
  struct Case {
    const char* name;
    std::uint64_t sendCounter;
    std::chrono::seconds age;
  } cases[] = {
      {"past REKEY_AFTER_MESSAGES", wg::REKEY_AFTER_MESSAGES, 0s},
      {"the last counter", wg::REJECT_AFTER_MESSAGES - 1, 0s},
      {"at REJECT_AFTER_MESSAGES", wg::REJECT_AFTER_MESSAGES, 0s},
      {"at REJECT_AFTER_TIME", 0, wg::REJECT_AFTER_TIME},
  };
  int handshakes = 1;
  for (const Case& c : cases) {
    letTimestampsAdvance();
    clock.advance(wg::REKEY_TIMEOUT + c.age);  // the last initiation may not hold the next back
    a.device->advanceSendCounter(b.publicKey, c.sendCounter);
    expectDelivered(a, b, 200);
    ++handshakes;
    EXPECT_TRUE(waitFor([&] { return a.count("handshake complete") == handshakes; })) << c.name;
    EXPECT_EQ(answered(), handshakes) << c.name;
    expectDelivered(a, b, 201);
    expectDelivered(b, a, 202);
  }
}

TEST_P(QuietPair, StagesTheNewest128PacketsAndAKeepaliveDisplacesNone) {
  a.addPeer(b, true);  // b does not know a yet: a's handshake waits
  std::vector<Bytes> packets;
  for (int i = 0; i < 200; ++i) packets.push_back(ipv4Packet(40 + i, 1, 2, std::uint8_t(i)));
  for (const Bytes& packet : packets) ASSERT_TRUE(a.tun->inject(packet));
  ASSERT_TRUE(waitFor([&] { return b.count("from an unknown peer") == 1; }));
  ASSERT_TRUE(a.tun->waitDrained(5s));  // the TUN reader has staged the rest
  // A persistent keepalive is due at once.
  ASSERT_EQ(a.device->ipcSet("public_key=" + hexOf(b.publicKey) + "\npersistent_keepalive_interval=3600\n").errnoValue, 0);
  a.device->runTimers();

  b.addPeer(a, false);
  letTimestampsAdvance();
  clock.advance(wg::REKEY_TIMEOUT + wg::REKEY_TIMEOUT_JITTER_MAX + 1ms);
  a.device->runTimers();  // the retry b now answers
  for (std::size_t i = packets.size() - wg::MAX_STAGED_PACKETS; i < packets.size(); ++i) {
    std::optional<Bytes> got = b.tun->takeWritten(5s);
    ASSERT_TRUE(got.has_value()) << "packet " << i << " lost";
    ASSERT_EQ(*got, packets[i]) << "packet " << i;
  }
  EXPECT_FALSE(b.tun->takeWritten(200ms).has_value());
}

TEST_P(QuietPair, AnyAuthenticatedDataArmsTheKeepaliveEvenWhenDropped) {
  a.addPeer(b, true, "allowed_ip=fd00::2/128\n");
  b.addPeer(a, false, "allowed_ip=fd00::1/128\n");
  expectDelivered(a, b, 100);
  Bytes badLength = ipv4Packet(60, 1, 2);
  badLength[3] = 200;  // claims more bytes than it has
  Bytes badLength6 = ipv6Packet(60, 1, 2);
  badLength6[5] = 200;
  struct Case {
    const char* name;
    Bytes packet;
  } cases[] = {
      {"delivered", ipv4Packet(60, 1, 2)},
      {"from an address a does not own", ipv4Packet(60, 99, 2)},
      {"not a whole IP packet", badLength},
      {"IPv6, delivered", ipv6Packet(60, 1, 2)},
      {"IPv6, from an address a does not own", ipv6Packet(60, 99, 2)},
      {"IPv6, not a whole IP packet", badLength6},
  };
  for (const Case& c : cases) {
    const auto aRx = std::stoull(a.get("rx_bytes"));
    const auto bRx = std::stoull(b.get("rx_bytes"));
    ASSERT_TRUE(a.tun->inject(c.packet));
    ASSERT_TRUE(waitFor([&] { return std::stoull(b.get("rx_bytes")) > bRx; })) << c.name;
    clock.advance(wg::KEEPALIVE_TIMEOUT);
    b.device->runTimers();
    EXPECT_TRUE(waitFor([&] { return std::stoull(a.get("rx_bytes")) == aRx + wg::MESSAGE_KEEPALIVE_SIZE; }))
        << c.name << ": a received " << std::stoull(a.get("rx_bytes")) - aRx << " bytes; b logged:\n"
        << b.log.text();
    b.tun->takeWritten(0ms);
  }
}

TEST_P(QuietPair, ZeroingTheKeysDropsStagedPackets) {
  connect(true, false);
  expectDelivered(a, b, 100);
  b.removePeer(a.publicKey);
  // Long after the session: a's packet waits for a handshake b does not answer.
  clock.advance(3 * wg::REJECT_AFTER_TIME - 1s);
  ASSERT_TRUE(a.tun->inject(ipv4Packet(66, 1, 2)));
  ASSERT_TRUE(waitFor([&] { return b.count("from an unknown peer") == 1; }));
  clock.advance(2s);
  a.device->runTimers();  // the keys are zeroed, and the staged packet with them

  b.addPeer(a, false);
  letTimestampsAdvance();
  clock.advance(wg::REKEY_TIMEOUT + wg::REKEY_TIMEOUT_JITTER_MAX);
  a.device->runTimers();  // a retry b answers
  ASSERT_TRUE(answeredReaches(2));
  expectDelivered(a, b, 77);  // the first packet b sees
}

TEST_P(QuietPair, NoSessionIndexOutlivesItsHandshakesOrItsPeer) {
  connect(true, true);
  expectDelivered(a, b, 100);
  for (int round = 2; round <= 5; ++round) {
    letTimestampsAdvance();
    clock.advance(wg::REKEY_AFTER_TIME);
    expectDelivered(a, b, 101);
    ASSERT_TRUE(answeredReaches(round));
    expectDelivered(a, b, 102);
    expectDelivered(b, a, 103);
  }
  // At most previous, current and next; no handshake is in flight.
  EXPECT_LE(a.device->sessionCount(), 3u);
  EXPECT_LE(b.device->sessionCount(), 3u);
  a.removePeer(b.publicKey);
  b.removePeer(a.publicKey);
  EXPECT_EQ(a.device->sessionCount(), 0u);
  EXPECT_EQ(b.device->sessionCount(), 0u);

  // A handshake in flight leaves nothing behind either.
  a.addPeer(b, true);
  ASSERT_TRUE(a.tun->inject(ipv4Packet(60, 1, 2)));
  ASSERT_TRUE(waitFor([&] { return a.device->sessionCount() == 1; }));
  a.removePeer(b.publicKey);
  EXPECT_EQ(a.device->sessionCount(), 0u);
}

TEST_P(QuietPair, AFailedSendStillRunsTheSendTimersAndTheRekeyCheck) {
  connect(true, false);
  expectDelivered(a, b, 100);
  a.bind->close();  // every send fails from now on
  auto initiations = [&] { return a.count("sending handshake initiation"); };
  ASSERT_EQ(initiations(), 1);
  // Data that never left still arms the timer that notices a quiet peer.
  ASSERT_TRUE(a.tun->inject(ipv4Packet(60, 1, 2)));
  ASSERT_TRUE(waitFor([&] { return a.count("sending to a peer failed") == 1; }));
  clock.advance(wg::KEEPALIVE_TIMEOUT + wg::REKEY_TIMEOUT + wg::REKEY_TIMEOUT_JITTER_MAX + 1ms);
  a.device->runTimers();
  EXPECT_EQ(initiations(), 2);
  // And past REKEY_AFTER_TIME the initiator's packet asks for a new keypair.
  clock.advance(wg::REKEY_AFTER_TIME);
  ASSERT_TRUE(a.tun->inject(ipv4Packet(60, 1, 2)));
  EXPECT_TRUE(waitFor([&] { return initiations() == 3; }));
}

// The keys of an ended session leave no copy anywhere in the process: not
// in b's keypairs, and not in the contexts of b's threads, which sit idle
// with the last key they used once the traffic stops.
class SessionKeysGone : public QuietPair {
 protected:
  void expectNoCopyAfter(const std::function<void()>& endSession) {
    if (!wg::test::countComplemented(Bytes{0})) GTEST_SKIP() << "this system's memory cannot be searched here";
    auto copiesOf = [](const Bytes& needle) { return wg::test::countComplemented(needle).value_or(0); };
    HandPeer peer;
    ASSERT_EQ(b.device->ipcSet("public_key=" + hexOf(peer.identity.publicKey) + "\nallowed_ip=10.0.0.1/32\n").errnoValue, 0);
    Bytes toB, fromB;  // complemented, so that they match nothing themselves
    {
      std::shared_ptr<wg::Keypair> keypair = peer.handshakeWith(b, clock.now());
      wg::wipeDeadStack();  // what our own key derivation left on this thread's stack
      ASSERT_TRUE(keypair);
      toB = wg::test::complemented(keypair->sendingKey().bytes());
      fromB = wg::test::complemented(keypair->receivingKey().bytes());
      // b opens ours on a socket reader and seals its answer on the TUN reader.
      peer.sendTo(b, HandPeer::seal(*keypair, 0, ipv4Packet(60, 1, 2)));
      ASSERT_TRUE(b.tun->takeWritten(5s));
      ASSERT_TRUE(b.tun->inject(ipv4Packet(80, 2, 1)));
      const Bytes answer = peer.receive();
      ASSERT_FALSE(answer.empty());
      ASSERT_EQ(answer[0], wg::MESSAGE_TRANSPORT);
      // Our keypair, b's, and the cached key and cipher state of the b
      // thread that used each.
      EXPECT_GE(copiesOf(toB), 4u);
      EXPECT_GE(copiesOf(fromB), 4u);
    }
    endSession();
    EXPECT_EQ(b.device->sessionCount(), 0u);
    EXPECT_EQ(copiesOf(toB), 0u) << "of the key b received under";
    EXPECT_EQ(copiesOf(fromB), 0u) << "of the key b sent under";
  }
};

TEST_P(SessionKeysGone, WhenTheKeysAreZeroedLongAfterTheHandshake) {
  expectNoCopyAfter([&] {
    clock.advance(3 * wg::REJECT_AFTER_TIME);
    b.device->runTimers();
  });
}

TEST_P(SessionKeysGone, WhenTheDeviceCloses) {
  expectNoCopyAfter([&] { b.device->close(); });
}

// a writes to b at 127.0.0.2, so b answers from there; once that address
// may be what no longer gets through, b lets the routing table pick its
// source again (127.0.0.1): when a handshake timer fires (the peer went quiet
// or did not answer), and when its port or packet mark changes.
enum class PathEvent { newHandshakeTimer, retransmitTimer, listenPortChange, fwmarkChange };

class SourceChosenAnew : public QuietPair {
 protected:
  std::string bAt(const std::string& host) { return host + ":" + std::to_string(b.device->listenPort()); }
  ::testing::AssertionResult aAnsweredAnInitiation() {
    if (waitFor([&] { return a.count("answering a handshake initiation") == 1; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "a answered no initiation; it logged:\n" << a.log.text();
  }
  // Makes b send again after `event`; returns once a has b's datagram.
  void happen(PathEvent event) {
    switch (event) {
      case PathEvent::newHandshakeTimer:
        // b sent data and heard nothing back.
        clock.advance(wg::KEEPALIVE_TIMEOUT + wg::REKEY_TIMEOUT + wg::REKEY_TIMEOUT_JITTER_MAX + 1ms);
        b.device->runTimers();
        EXPECT_TRUE(aAnsweredAnInitiation());
        return;
      case PathEvent::retransmitTimer:
        // b's first initiation (a rekey by message count) reaches an a that
        // does not know b; a knows b again for the retry.
        a.removePeer(b.publicKey);
        clock.advance(wg::REKEY_TIMEOUT + 1ms);
        b.device->advanceSendCounter(a.publicKey, wg::REKEY_AFTER_MESSAGES);
        ASSERT_TRUE(b.tun->inject(ipv4Packet(60, 2, 1)));
        ASSERT_TRUE(waitFor([&] { return a.count("from an unknown peer") == 1; }));
        letTimestampsAdvance();
        a.addPeer(b, false);
        clock.advance(wg::REKEY_TIMEOUT + wg::REKEY_TIMEOUT_JITTER_MAX + 1ms);
        b.device->runTimers();
        EXPECT_TRUE(aAnsweredAnInitiation());
        return;
      case PathEvent::listenPortChange:
        // From a port the system picked to the same one named.
        ASSERT_EQ(b.device->ipcSet("listen_port=" + std::to_string(b.device->listenPort()) + "\n").errnoValue, 0);
        expectDelivered(b, a, 102);
        return;
      case PathEvent::fwmarkChange:
        ASSERT_EQ(b.device->ipcSet("fwmark=7\n").errnoValue, 0);
        expectDelivered(b, a, 102);
        return;
    }
  }
  // b answers from 127.0.0.2 until `event`, then from what the routing
  // table picks.
  void expectSourceChosenAnewAfter(PathEvent event) {
    a.addPeer(b, false, "endpoint=" + bAt("127.0.0.2") + "\n");
    b.addPeer(a, false);
    expectDelivered(a, b, 100);
    expectDelivered(b, a, 101);
    ASSERT_EQ(a.get("endpoint"), bAt("127.0.0.2"));
    happen(event);
    EXPECT_EQ(a.get("endpoint"), bAt("127.0.0.1"));
  }
};

TEST_P(SourceChosenAnew, WhenTheNewHandshakeTimerFires) { expectSourceChosenAnewAfter(PathEvent::newHandshakeTimer); }
TEST_P(SourceChosenAnew, WhenTheRetransmitTimerFires) { expectSourceChosenAnewAfter(PathEvent::retransmitTimer); }
TEST_P(SourceChosenAnew, WhenTheListenPortChanges) { expectSourceChosenAnewAfter(PathEvent::listenPortChange); }
TEST_P(SourceChosenAnew, WhenThePacketMarkChanges) { expectSourceChosenAnewAfter(PathEvent::fwmarkChange); }

TEST_P(QuietPair, CountersMatchTheGetTextWithoutKeys) {
  connect(true, false);
  expectDelivered(a, b, 100);
  expectDelivered(b, a, 200);
  // Read around the get text: counters only grow, so its values lie between.
  const std::vector<wg::PeerCounters> before = a.device->peerCounters();
  const std::uint64_t rx = std::stoull(a.get("rx_bytes")), tx = std::stoull(a.get("tx_bytes"));
  const std::string handshake = a.get("last_handshake_time_sec");
  const std::vector<wg::PeerCounters> after = a.device->peerCounters();
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(before[0].publicKey, b.publicKey);
  EXPECT_LE(before[0].rxBytes, rx);
  EXPECT_LE(rx, after[0].rxBytes);
  EXPECT_LE(before[0].txBytes, tx);
  EXPECT_LE(tx, after[0].txBytes);
  EXPECT_EQ(std::to_string(after[0].lastHandshakeNs / 1'000'000'000), handshake);
  EXPECT_GT(before[0].rxBytes, 200u);
  EXPECT_NE(before[0].rxBytes, before[0].txBytes);
}

const auto dataPathName = [](const ::testing::TestParamInfo<wg::DataPath>& info) {
  return info.param == wg::DataPath::native ? "Native" : "Portable";
};
INSTANTIATE_TEST_SUITE_P(DataPaths, DevicePair, ::testing::Values(wg::DataPath::native, wg::DataPath::portable),
                         dataPathName);
INSTANTIATE_TEST_SUITE_P(DataPaths, ParallelPair, ::testing::Values(wg::DataPath::native, wg::DataPath::portable),
                         dataPathName);
INSTANTIATE_TEST_SUITE_P(DataPaths, SourceChosenAnew,
                         ::testing::Values(wg::DataPath::native, wg::DataPath::portable), dataPathName);
INSTANTIATE_TEST_SUITE_P(DataPaths, SessionKeysGone,
                         ::testing::Values(wg::DataPath::native, wg::DataPath::portable), dataPathName);
INSTANTIATE_TEST_SUITE_P(DataPaths, QuietPair, ::testing::Values(wg::DataPath::native, wg::DataPath::portable),
                         dataPathName);

TEST(DeviceConfig, RefusesBadTextAndKeepsTheOldConfiguration) {
  wg::ManualTimeSource clock;
  Side side;
  side.start(1, clock);
  struct Case { std::string text; int errnoValue; } cases[] = {
      {"no_such_key=1\n", -EINVAL},
      {"listen_port\n", -EPROTO},
      {"public_key=zz\n", -EINVAL},
  };
  const std::string before = side.device->ipcGet();
  for (const Case& c : cases) {
    wg::IpcResult result = side.device->ipcSet(c.text);
    EXPECT_EQ(result.errnoValue, c.errnoValue) << c.text;
    EXPECT_FALSE(result.message.empty()) << c.text;
  }
  EXPECT_EQ(side.device->ipcGet(), before);
  side.device->close();
}

// The peers of the get text, each with its allowed IPs, in the text's order.
std::vector<std::pair<std::string, std::vector<std::string>>> peersOf(wg::Device& device) {
  Result<wg::uapi::DeviceState> state = wg::uapi::parseGet(device.ipcGet());
  EXPECT_TRUE(state.ok());
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  if (!state.ok()) return out;
  for (const wg::uapi::PeerState& peer : state->peers) {
    auto& [key, prefixes] = out.emplace_back(peer.publicKey.hex(), std::vector<std::string>{});
    for (const wg::IpPrefix& prefix : peer.allowedIps) prefixes.push_back(prefix.text());
  }
  return out;
}

TEST(DeviceConfig, AMinusBeforeAnAllowedIpRemovesThatPrefixOnly) {
  wg::ManualTimeSource clock;
  Side side;
  side.start(1, clock);
  const std::string p(64, 'a'), q(64, 'b');
  ASSERT_EQ(side.device->ipcSet("public_key=" + p + "\nallowed_ip=10.0.0.0/24\nallowed_ip=10.1.0.0/16\n"
                                "allowed_ip=fd00::/64\npublic_key=" + q + "\nallowed_ip=10.2.0.0/16\n").errnoValue, 0);
  struct Case {
    std::string lines;
    std::vector<std::string> left;  // p's prefixes afterwards
  } cases[] = {
      {"allowed_ip=-10.1.0.0/16\n", {"10.0.0.0/24", "fd00::/64"}},
      {"allowed_ip=-10.2.0.0/16\n", {"10.0.0.0/24", "fd00::/64"}},  // q's: stays q's
      {"allowed_ip=-10.0.0.7/24\n", {"fd00::/64"}},                // host bits do not matter
      {"allowed_ip=-10.9.0.0/16\nallowed_ip=10.9.0.0/16\n", {"10.9.0.0/16", "fd00::/64"}},
      {"allowed_ip=10.8.0.0/16\nallowed_ip=-10.8.0.0/16\n", {"10.9.0.0/16", "fd00::/64"}},
      {"allowed_ip=-fd00::/64\n", {"10.9.0.0/16"}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(side.device->ipcSet("public_key=" + p + "\n" + c.lines).errnoValue, 0) << c.lines;
    auto peers = peersOf(*side.device);
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0].second, c.left) << c.lines;
    EXPECT_EQ(peers[1].second, std::vector<std::string>{"10.2.0.0/16"}) << c.lines;
  }
  for (const char* bad : {"allowed_ip=-\n", "allowed_ip=--10.0.0.0/8\n", "allowed_ip=- 10.0.0.0/8\n"}) {
    EXPECT_EQ(side.device->ipcSet("public_key=" + p + "\n" + bad).errnoValue, -EINVAL) << bad;
  }
  side.device->close();
}

TEST(DeviceConfig, ASetThatWouldLeaveMorePeersThanTheLimitChangesNothing) {
  wg::Device device(std::make_unique<wg::MemoryTun>(), std::make_unique<wg::UdpBind>(), wg::Logger());
  // Public keys 0, 1, ...: sections of peers `first` to `last`, each with
  // the prefix `10.0.0.0/8`, moved from peer to peer.
  auto peers = [](std::size_t first, std::size_t last, const std::string& extra = "") {
    std::string text;
    for (std::size_t i = first; i <= last; ++i) {
      const std::string digits = std::to_string(i);
      text += "public_key=" + std::string(64 - digits.size(), '0') + digits + "\nallowed_ip=10.0.0.0/8\n" + extra;
    }
    return text;
  };
  constexpr std::size_t half = wg::uapi::maxPeers / 2;
  ASSERT_EQ(device.ipcSet(peers(1, half)).errnoValue, 0);
  const std::string before = device.ipcGet();
  const wg::IpcResult over = device.ipcSet(peers(half + 1, 2 * half + 1));
  EXPECT_EQ(over.errnoValue, -ENOMEM);
  EXPECT_EQ(over.message, "more than 65536 peers");
  EXPECT_TRUE(device.ipcGet() == before) << "nothing applied";  // (too long to show)
  // Peers the set removes, or that exist already, make room or take none.
  EXPECT_EQ(device.ipcSet(peers(1, 1, "remove=true\n") + peers(half + 1, 2 * half + 1) + peers(1, 10)).errnoValue,
            -ENOMEM);
  EXPECT_EQ(device.ipcSet(peers(1, 1, "remove=true\n") + peers(half + 1, 2 * half + 1) + peers(2, 10)).errnoValue, 0);
  EXPECT_EQ(device.peerCounters().size(), wg::uapi::maxPeers);
  EXPECT_EQ(device.ipcSet("replace_peers=true\n" + peers(1, 10)).errnoValue, 0);
  EXPECT_EQ(device.peerCounters().size(), 10u);
}

TEST(DeviceConfig, GetAndCountersListPeersInTheOrderTheyWereAdded) {
  wg::ManualTimeSource clock;
  Side side;
  side.start(1, clock);
  const std::string keys[] = {std::string(64, 'f'), std::string(64, '1'), std::string(64, '8')};
  for (const std::string& key : keys) ASSERT_EQ(side.device->ipcSet("public_key=" + key + "\n").errnoValue, 0);
  // Removed and added again: last.
  ASSERT_EQ(side.device->ipcSet("public_key=" + keys[1] + "\nremove=true\npublic_key=" + keys[1] + "\n").errnoValue, 0);
  const std::vector<std::string> expected = {keys[0], keys[2], keys[1]};
  std::vector<std::string> listed, counted;
  for (const auto& [key, prefixes] : peersOf(*side.device)) listed.push_back(key);
  for (const wg::PeerCounters& peer : side.device->peerCounters()) counted.push_back(hexOf(peer.publicKey));
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(counted, expected);
  side.device->close();
}

TEST(DeviceConfig, ASetWhosePortCannotBeBoundChangesNothing) {
  wg::ManualTimeSource clock;
  Side side;
  side.start(1, clock);
  wg::UdpBind holder;
  Result<std::uint16_t> taken = holder.open(0);
  ASSERT_TRUE(taken.ok());
  const std::string before = side.get("private_key");
  wg::PrivateKey other;
  ASSERT_TRUE(wg::generatePrivateKey(other));
  wg::IpcResult result = side.device->ipcSet("private_key=" + hexOf(other.bytes()) + "\nlisten_port=" +
                                             std::to_string(*taken) + "\npublic_key=" + std::string(64, 'c') + "\n");
  EXPECT_EQ(result.errnoValue, -EADDRINUSE);
  EXPECT_EQ(side.count("configuration refused: " + result.message), 1) << "refused sets are logged like others";
  EXPECT_EQ(side.get("private_key"), before);
  EXPECT_TRUE(peersOf(*side.device).empty());
  // get names only a port the device is bound to.
  const std::string port = side.get("listen_port");
  EXPECT_NE(port, std::to_string(*taken));
  if (!port.empty()) {
    EXPECT_EQ(port, std::to_string(side.device->listenPort()));
  }
  side.device->close();

  // Down, nothing listens: no port in get, even when one is configured.
  wg::Device down(std::make_unique<wg::MemoryTun>(), std::make_unique<wg::UdpBind>(), wg::Logger());
  ASSERT_EQ(down.ipcSet("listen_port=" + std::to_string(*taken) + "\n").errnoValue, 0);
  EXPECT_EQ(down.ipcGet().find("listen_port"), std::string::npos) << down.ipcGet();
}

}  // namespace
