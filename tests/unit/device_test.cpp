// Two devices in one process, each on an in-memory TUN, talking over
// loopback UDP. Time is a hand-moved clock, so timers fire when a test says.
#include "engine/device.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "engine/crypto.hpp"
#include "engine/tun_memory.hpp"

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
  int count(const std::string& part) {
    std::lock_guard lock(mu);
    return int(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
};

struct Side {
  wg::PrivateKey privateKey;
  wg::PublicKey publicKey{};
  wg::MemoryTun* tun = nullptr;
  LogLines log;
  std::unique_ptr<wg::Device> device;
  std::uint8_t address = 0;  // 10.0.0.address

  void start(std::uint8_t hostByte, const wg::TimeSource& time) {
    address = hostByte;
    ASSERT_TRUE(wg::generatePrivateKey(privateKey));
    ASSERT_TRUE(wg::publicKeyOf(privateKey, publicKey));
    auto memory = std::make_unique<wg::MemoryTun>("mem" + std::to_string(hostByte), 1420);
    tun = memory.get();
    device = std::make_unique<wg::Device>(std::move(memory), std::make_unique<wg::UdpBind>(), log.logger(),
                                          wg::DeviceOptions{&time, 1});
    ASSERT_EQ(device->ipcSet("private_key=" + hexOf(privateKey.bytes()) + "\n").errnoValue, 0);
    ASSERT_FALSE(device->up());
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(device->listenPort()); }
  // Makes `other` our peer; with an endpoint we can initiate.
  void addPeer(const Side& other, bool withEndpoint, const std::string& extra = "") {
    std::string text = "public_key=" + hexOf(other.publicKey) + "\nallowed_ip=10.0.0." +
                       std::to_string(other.address) + "/32\n" + extra;
    if (withEndpoint) text += "endpoint=" + other.endpoint() + "\n";
    ASSERT_EQ(device->ipcSet(text).errnoValue, 0);
  }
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

class DevicePair : public ::testing::Test {
 protected:
  void SetUp() override {
    a.start(1, clock);
    b.start(2, clock);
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
    ASSERT_TRUE(got.has_value()) << "packet of " << packet.size() << " bytes lost";
    EXPECT_EQ(*got, packet) << "packet of " << packet.size() << " bytes changed";
  }
  void setPeerOf(Side& side, const Side& peer, const std::string& text) {
    ASSERT_EQ(side.device->ipcSet("public_key=" + hexOf(peer.publicKey) + "\n" + text).errnoValue, 0);
  }

  wg::ManualTimeSource clock;
  Side a, b;
};

TEST_F(DevicePair, HandshakeFromEitherSideThenDataBothWays) {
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

TEST_F(DevicePair, EveryPacketSizeUpToTheMtuArrivesIntact) {
  connect(true, true);
  for (std::size_t size = 20; size <= 1420; ++size) expectDelivered(a, b, size, std::uint8_t(size));
  for (std::size_t size = 1420; size >= 1400; --size) expectDelivered(b, a, size);
}

TEST_F(DevicePair, DropsPacketsFromAddressesThePeerDoesNotOwn) {
  connect(true, true);
  expectDelivered(a, b, 59);
  ASSERT_TRUE(a.tun->inject(ipv4Packet(60, 1, 2)));
  ASSERT_TRUE(a.tun->inject(ipv4Packet(60, 99, 2)));  // b's peer a does not own 10.0.0.99
  ASSERT_TRUE(a.tun->inject(ipv4Packet(61, 1, 2)));
  EXPECT_EQ(b.tun->takeWritten(5s)->size(), 60u);
  EXPECT_EQ(b.tun->takeWritten(5s)->size(), 61u) << "the spoofed packet must not arrive";
}

TEST_F(DevicePair, EndpointFollowsThePeersNewAddress) {
  connect(true, false);
  expectDelivered(a, b, 100);
  // a moves to another port (as after a network change); b learns it from
  // the next authenticated packet and answers there.
  const unsigned moved = a.device->listenPort() + 1u;
  ASSERT_EQ(a.device->ipcSet("listen_port=" + std::to_string(moved) + "\n").errnoValue, 0);
  ASSERT_EQ(a.device->listenPort(), moved);
  expectDelivered(a, b, 110);
  EXPECT_EQ(b.get("endpoint"), a.endpoint());
  expectDelivered(b, a, 120);
}

TEST_F(DevicePair, AnswersLeaveFromTheAddressThePeerWroteTo) {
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

TEST_F(DevicePair, Ipv6InsideTheTunnelAndAsTheEndpointAndRoamingBetweenFamilies) {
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

TEST_F(DevicePair, PaddingFollowsTheInterfaceMtu) {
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

TEST_F(DevicePair, ATemporaryTunReadFailureIsRetriedAndLoggedAtMostOnceASecond) {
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

TEST_F(DevicePair, ATunInterfaceGoneForGoodStopsTheDeviceAndSaysSo) {
  connect(true, true);
  expectDelivered(a, b, 100);
  a.tun->failReads(EBADFD, 1);
  ASSERT_TRUE(waitFor([&] { return a.log.count("; the device stops") == 1; }));
  EXPECT_EQ(a.device->listenPort(), 0) << "its sockets are closed too";
  EXPECT_EQ(a.device->up().text(), "device: closed");
  a.device->close();
}

TEST_F(DevicePair, KeepalivesAndRekeyFollowTheTimers) {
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
  const int answered = b.log.count("answering a handshake initiation");
  letTimestampsAdvance();
  clock.advance(wg::REKEY_AFTER_TIME);
  expectDelivered(a, b, 130);
  EXPECT_TRUE(waitFor([&] { return b.log.count("answering a handshake initiation") == answered + 1; }));
  expectDelivered(b, a, 140);

  // A persistent keepalive goes out at once and again after its interval.
  const auto bRx = std::stoull(b.get("rx_bytes"));
  ASSERT_EQ(a.device->ipcSet("public_key=" + hexOf(b.publicKey) + "\npersistent_keepalive_interval=25\n").errnoValue, 0);
  a.device->runTimers();
  clock.advance(25s);
  a.device->runTimers();
  EXPECT_TRUE(waitFor([&] { return std::stoull(b.get("rx_bytes")) == bRx + 2 * wg::MESSAGE_KEEPALIVE_SIZE; }));
}

TEST_F(DevicePair, GivesUpAfterTheAttemptTimeAndDropsStagedPackets) {
  // b never hears of a: a's initiations go unanswered.
  a.addPeer(b, true);
  ASSERT_TRUE(a.tun->inject(ipv4Packet(100, 1, 2)));
  ASSERT_TRUE(waitFor([&] { return a.log.count("sending handshake initiation") == 1; }));
  for (int retry = 0; retry < wg::MAX_TIMER_HANDSHAKES + 1; ++retry) {
    clock.advance(wg::REKEY_TIMEOUT + wg::REKEY_TIMEOUT_JITTER_MAX + 1ms);
    a.device->runTimers();
  }
  EXPECT_EQ(a.log.count("sending handshake initiation"), wg::MAX_TIMER_HANDSHAKES + 1);
  EXPECT_EQ(a.log.count("giving up"), 1);
  // The staged packet was dropped: once b knows a, nothing stale arrives.
  EXPECT_TRUE(waitFor([&] { return b.log.count("from an unknown peer") == wg::MAX_TIMER_HANDSHAKES + 1; }));
  letTimestampsAdvance();
  b.addPeer(a, false);
  expectDelivered(a, b, 77);
}

TEST_F(DevicePair, IgnoresMalformedDatagramsAndKeepsWorking) {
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

TEST_F(DevicePair, ClosesWithTrafficInFlight) {
  connect(true, true);
  expectDelivered(a, b, 100);
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    for (int i = 0; i < 20000 && !stop; ++i) {
      a.tun->inject(ipv4Packet(1400, 1, 2));
      b.tun->inject(ipv4Packet(1400, 2, 1));
    }
  });
  std::this_thread::sleep_for(50ms);
  a.device->close();
  b.device->close();
  stop = true;
  flood.join();
  EXPECT_EQ(a.device->up().text(), "device: closed");
}

TEST_F(DevicePair, AnswersWithCookieRepliesUnderLoad) {
  connect(false, false);
  // A flood of initiations from a to b, from a socket the test reads: the
  // queue passes the load threshold, and those without a valid mac2 get
  // cookie replies instead of responses.
  wg::UdpBind attacker;
  Result<std::uint16_t> port = attacker.open(0);
  ASSERT_TRUE(port.ok());
  const wg::Endpoint source = *wg::Endpoint::parse("127.0.0.1:" + std::to_string(*port));
  Result<wg::StaticIdentity> identity = wg::StaticIdentity::fromPrivateKey(a.privateKey);
  ASSERT_TRUE(identity.ok());
  wg::Handshake handshake(b.publicKey);
  wg::CookieGenerator cookies(b.publicKey);
  std::vector<wg::MessageInitiation> flood;
  for (int i = 0; i < 300; ++i) {
    Result<wg::MessageInitiation> m = handshake.createInitiation(*identity, 1000 + i, wg::tai64n(std::chrono::system_clock::now()));
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(cookies.addMacs(m->asBytes(), clock.now()));
    flood.push_back(*m);
  }
  std::vector<wg::Datagram> datagrams;
  for (auto& m : flood) datagrams.push_back({m.asBytes().data(), wg::MESSAGE_INITIATION_SIZE, wg::MESSAGE_INITIATION_SIZE, source});
  b.device->receive(datagrams);

  std::array<std::uint8_t, 2048> buffer{};
  wg::Datagram reply{buffer.data(), buffer.size(), 0, {}};
  bool sawCookieReply = false;
  auto reader = std::async(std::launch::async, [&] {
    while (!sawCookieReply) {
      Result<std::size_t> n = attacker.receive(0, std::span(&reply, 1));
      if (!n.ok()) return;
      if (*n == 1 && reply.size == wg::MESSAGE_COOKIE_REPLY_SIZE && buffer[0] == wg::MESSAGE_COOKIE_REPLY) sawCookieReply = true;
    }
  });
  reader.wait_for(5s);
  attacker.close();
  reader.wait();
  EXPECT_TRUE(sawCookieReply);
}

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

}  // namespace
