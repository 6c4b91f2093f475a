// The receive path of a running device (fixed key, on an in-memory TUN) as a
// remote peer feeds it. At its first input the harness completes a real
// handshake with the device as a fixed peer would: initiation with valid
// macs in, the device's response read from the peer's own loopback socket,
// keypair derived. After that the first input byte picks the mode:
//
//   even: the rest, split at each 0xff 0x00 0xff separator, are inner
//         packets that the peer seals as transport messages under its
//         keypair (one batch), so the decrypted-packet path runs: the replay
//         window, inner packet parsing, the allowed-IPs source check, keypair
//         confirmation, the write to the TUN. Each part's first two bytes
//         (little-endian, signed) place its counter relative to the highest
//         sealed so far (none below 0): repeats, packets out of order and
//         counters that fell out of the window all occur;
//   odd:  the rest, split the same way, are raw datagrams (handshake
//         messages, data under unknown indices, malformed sizes).
//
// A raw datagram never delivers anything: only the peer's keypair can
// authenticate a packet. Every packet the device delivers must be a sealed
// packet whose counter a model of the replay window accepts, cut to its IP
// length, from the peer's own address, in the order sealed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/cookie.hpp"
#include "engine/crypto.hpp"
#include "engine/device.hpp"
#include "engine/noise.hpp"
#include "engine/time_source.hpp"
#include "engine/tun/tun_memory.hpp"
#include "fuzz/fuzz_input.hpp"

namespace {

[[noreturn]] void fail(const char* why) {
  std::fprintf(stderr, "receive_fuzz harness: %s\n", why);
  std::abort();
}

wg::PrivateKey keyOf(std::uint8_t fill) {
  std::array<std::uint8_t, wg::KEY_SIZE> bytes;
  bytes.fill(fill);
  return wg::PrivateKey(bytes);
}

std::string hexOf(const wg::PublicKey& key) {
  wg::uapi::Key k;
  std::memcpy(k.bytes.data(), key.data(), key.size());
  return k.hex();
}

// The tunnel addresses the peer owns; inner packets from others are dropped.
constexpr std::uint8_t peerV4[4] = {10, 0, 0, 2};
constexpr std::uint8_t peerV6[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
constexpr std::size_t mtu = 1420;

// The fixed peer: its own UDP socket on loopback (where the device answers)
// and, after the handshake, the keypair it sends under.
class Session {
 public:
  Session() {
    socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      fail("no loopback socket for the peer");
    }
    source_ = *wg::Endpoint::parse("127.0.0.1:" + std::to_string(ntohs(address.sin_port)));

    auto tun = std::make_unique<wg::MemoryTun>("mem0", int(mtu));
    tun_ = tun.get();
    device_ = std::make_unique<wg::Device>(std::move(tun), std::make_unique<wg::UdpBind>(), wg::Logger(),
                                           wg::DeviceOptions{&time_, 0, false});
    const wg::StaticIdentity own = *wg::StaticIdentity::fromPrivateKey(keyOf(0x11));
    wg::uapi::Key ownPrivate;
    std::memcpy(ownPrivate.bytes.data(), own.privateKey.data(), wg::KEY_SIZE);
    const std::string config = "private_key=" + ownPrivate.hex() + "\nlisten_port=0\npublic_key=" +
                               hexOf(peer_.publicKey) + "\nendpoint=" + source_.text() +
                               "\nallowed_ip=10.0.0.2/32\nallowed_ip=fd00::2/128\n";
    if (device_->ipcSet(config).errnoValue != 0 || device_->up()) fail("device refused its configuration");
    handshake(own.publicKey);
  }

  ~Session() { ::close(socket_); }

  void receive(std::vector<std::vector<std::uint8_t>>& payloads) {
    std::vector<wg::Datagram> datagrams;
    for (auto& payload : payloads) datagrams.push_back({payload.data(), payload.size(), payload.size(), source_, 0});
    device_->receive(datagrams);
  }

  // Seals each part's packet under the counter its first two bytes ask for
  // and hands the batch over.
  void receiveSealed(const std::vector<std::vector<std::uint8_t>>& parts) {
    std::vector<std::vector<std::uint8_t>> messages, accepted;
    for (const auto& part : parts) {
      const std::size_t skip = std::min<std::size_t>(part.size(), 2);
      const std::vector<std::uint8_t> packet(part.begin() + long(skip), part.end());
      const auto offset = std::int16_t(skip == 2 ? part[0] | part[1] << 8 : 0);
      const std::uint64_t highest = window_.highest;
      const std::uint64_t counter =
          offset >= 0 ? highest + std::uint64_t(offset) : highest - std::min<std::uint64_t>(highest, -offset);
      std::vector<std::uint8_t> buffer(wg::MESSAGE_TRANSPORT_OVERHEAD + wg::paddedSize(packet.size(), mtu));
      std::copy(packet.begin(), packet.end(), buffer.begin() + wg::MESSAGE_TRANSPORT_HEADER_SIZE);
      const auto size = wg::sealTransport(aead_, *keypair_, counter, buffer, packet.size(), mtu);
      if (!size) fail("sealing failed");
      buffer.resize(*size);
      messages.push_back(std::move(buffer));
      if (window_.accept(counter)) accepted.push_back(packet);
    }
    receive(messages);
    checkDelivered(accepted);
  }

  // Raw datagrams carry no packet the peer sealed: nothing may reach the TUN.
  void receiveRaw(std::vector<std::vector<std::uint8_t>>& datagrams) {
    receive(datagrams);
    if (tun_->takeWritten(std::chrono::milliseconds(0))) fail("a raw datagram delivered a packet");
  }

 private:
  void handshake(const wg::PublicKey& devicePublic) {
    const wg::TimePoint now = time_.now();
    wg::Handshake handshake(devicePublic);
    wg::CookieGenerator cookies(devicePublic);
    auto initiation = handshake.createInitiation(peer_, 7, wg::tai64n(std::chrono::system_clock::now()));
    if (!initiation.ok() || !cookies.addMacs(initiation->asBytes(), now)) fail("no initiation");
    std::vector<std::vector<std::uint8_t>> message{{initiation->asBytes().begin(), initiation->asBytes().end()}};
    receive(message);

    // The handshake worker answers on its own thread.
    pollfd ready{socket_, POLLIN, 0};
    if (::poll(&ready, 1, 10'000) != 1) fail("no response from the device");
    std::array<std::uint8_t, 256> answer;
    const ssize_t got = ::recv(socket_, answer.data(), answer.size(), 0);
    auto response = wg::MessageResponse::fromBytes(std::span(answer.data(), got > 0 ? std::size_t(got) : 0));
    if (!response) fail("the device's answer is no response");
    auto keypair = handshake.consumeResponse(peer_, *response, now);
    if (!keypair.ok()) fail("the response does not authenticate");
    keypair_ = *keypair;
  }

  // The delivered packets are the sealed ones that pass, in order: each
  // IPv4/IPv6 packet whose header length fits its plaintext (padding
  // included: the receiver cannot tell padding from data) and whose source
  // is the peer's, cut to that length.
  void checkDelivered(const std::vector<std::vector<std::uint8_t>>& packets) {
    std::deque<std::vector<std::uint8_t>> expected;
    for (auto p : packets) {
      p.resize(wg::paddedSize(p.size(), mtu));
      if (p.size() >= 20 && p[0] >> 4 == 4) {
        const std::size_t total = std::size_t(p[2]) << 8 | p[3];
        if (total >= 20 && total <= p.size() && std::memcmp(p.data() + 12, peerV4, 4) == 0)
          expected.emplace_back(p.begin(), p.begin() + long(total));
      } else if (p.size() >= 40 && p[0] >> 4 == 6) {
        const std::size_t total = 40 + (std::size_t(p[4]) << 8 | p[5]);
        if (total <= p.size() && std::memcmp(p.data() + 8, peerV6, 16) == 0)
          expected.emplace_back(p.begin(), p.begin() + long(total));
      }
    }
    while (auto written = tun_->takeWritten(std::chrono::milliseconds(0))) {
      if (expected.empty() || *written != expected.front()) fail("the device delivered a packet it should not have");
      expected.pop_front();
    }
    if (!expected.empty()) fail("the device dropped a packet from the peer");
  }

  // What the replay window accepts, written plainly: a counter not seen
  // before, not more than REPLAY_WINDOW_SIZE below the highest accepted.
  struct WindowModel {
    std::uint64_t highest = 0;
    std::set<std::uint64_t> seen;  // those within the window

    bool accept(std::uint64_t counter) {
      if (counter < highest && highest - counter > wg::REPLAY_WINDOW_SIZE) return false;
      if (!seen.insert(counter).second) return false;
      if (counter > highest) {
        highest = counter;
        if (highest > wg::REPLAY_WINDOW_SIZE) seen.erase(seen.begin(), seen.lower_bound(highest - wg::REPLAY_WINDOW_SIZE));
      }
      return true;
    }
  };

  // The device's clock stands still: the session never expires, however
  // long a campaign runs, and no timer comes due.
  wg::ManualTimeSource time_;
  wg::StaticIdentity peer_ = *wg::StaticIdentity::fromPrivateKey(keyOf(0x22));
  int socket_ = -1;
  wg::Endpoint source_;
  wg::MemoryTun* tun_ = nullptr;
  std::unique_ptr<wg::Device> device_;
  std::shared_ptr<wg::Keypair> keypair_;
  wg::AeadContext aead_;
  WindowModel window_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Session session;
  if (size == 0) return 0;
  auto parts = fuzz::splitAtSeparators(data + 1, size - 1);
  if (data[0] & 1) {
    session.receiveRaw(parts);
  } else {
    session.receiveSealed(parts);
  }
  return 0;
}
