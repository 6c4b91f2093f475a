// handshake_probe: speaks the engine's protocol core to a WireGuard peer over
// one UDP socket, without TUN or device, to check interoperability of the
// handshake and transport messages with another implementation.
//
//   handshake_probe OUR_PRIVATE_HEX PEER_PUBLIC_HEX PSK_HEX|- LISTEN_PORT PEER_PORT OUR_TUNNEL_IP PEER_TUNNEL_IP
//
// The peer listens on 127.0.0.1:PEER_PORT and has this probe as a peer at
// 127.0.0.1:LISTEN_PORT with allowed IP OUR_TUNNEL_IP. Two rounds:
//  1. responder: waits for the peer's initiation (someone pings
//     OUR_TUNNEL_IP through the peer), answers it, opens the echo request
//     that follows (which must confirm our keypair) and sends the echo reply;
//  2. initiator: starts a handshake, consumes the response, sends an echo
//     request to PEER_TUNNEL_IP and waits for the reply.
//  3. cookie: floods the peer with copies of one initiation until it is
//     under load and answers with a cookie reply, takes the cookie, and
//     checks that the peer, still under load, answers an initiation
//     carrying mac2 with a response (a wrong mac2 draws another cookie).
// Prints one line per step; exits 0 only when all rounds succeed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "engine/cookie.hpp"
#include "engine/noise.hpp"

namespace {

using wg::TimePoint;

constexpr std::size_t kMtu = 1420;
constexpr auto kWait = std::chrono::seconds(15);

bool parseKey(const std::string& hex, std::array<uint8_t, wg::KEY_SIZE>& out) {
  if (hex.size() != 2 * wg::KEY_SIZE) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    char* end = nullptr;
    std::string digits = hex.substr(2 * i, 2);
    out[i] = uint8_t(std::strtoul(digits.c_str(), &end, 16));
    if (*end != '\0') return false;
  }
  return true;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "handshake_probe: %s\n", what.c_str());
  return 1;
}

uint16_t checksum(const uint8_t* data, std::size_t size) {
  uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += uint32_t(data[i]) << 8 | data[i + 1];
  if (size % 2) sum += uint32_t(data[size - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

// An IPv4 ICMP echo packet (type 8 request, 0 reply) with 16 bytes of data.
std::vector<uint8_t> echoPacket(uint8_t type, in_addr from, in_addr to, uint16_t id, uint16_t sequence,
                                const uint8_t* data, std::size_t dataSize) {
  std::vector<uint8_t> packet(20 + 8 + dataSize);
  packet[0] = 0x45;
  packet[2] = uint8_t(packet.size() >> 8);
  packet[3] = uint8_t(packet.size());
  packet[8] = 64;  // TTL
  packet[9] = 1;   // ICMP
  std::memcpy(&packet[12], &from, 4);
  std::memcpy(&packet[16], &to, 4);
  uint16_t ipSum = checksum(packet.data(), 20);
  packet[10] = uint8_t(ipSum >> 8);
  packet[11] = uint8_t(ipSum);
  uint8_t* icmp = &packet[20];
  icmp[0] = type;
  icmp[4] = uint8_t(id >> 8);
  icmp[5] = uint8_t(id);
  icmp[6] = uint8_t(sequence >> 8);
  icmp[7] = uint8_t(sequence);
  std::memcpy(icmp + 8, data, dataSize);
  uint16_t icmpSum = checksum(icmp, 8 + dataSize);
  icmp[2] = uint8_t(icmpSum >> 8);
  icmp[3] = uint8_t(icmpSum);
  return packet;
}

class Probe {
 public:
  Probe(wg::StaticIdentity identity, const wg::PublicKey& peer, const wg::SymmetricKey& psk, int socket,
        sockaddr_in peerAddress)
      : identity_(std::move(identity)),
        peer_(peer),
        psk_(psk),
        socket_(socket),
        peerAddress_(peerAddress),
        toPeer_(peer),
        fromPeer_(identity_.publicKey) {}

  // Receives until a message of one of `types` arrives or the wait ends.
  bool receive(std::initializer_list<uint8_t> types, std::vector<uint8_t>& message,
               std::chrono::steady_clock::duration wait = kWait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      message.resize(2048);
      ssize_t n = recv(socket_, message.data(), message.size(), 0);
      if (n < 0) continue;  // the receive timeout; look at the deadline again
      message.resize(std::size_t(n));
      if (std::find(types.begin(), types.end(), wg::messageType(message)) != types.end()) return true;
    }
    return false;
  }

  bool send(std::span<const uint8_t> message) {
    return sendto(socket_, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&peerAddress_),
                  sizeof peerAddress_) == ssize_t(message.size());
  }

  // The macs of a handshake message from the peer, as a responder checks them.
  bool macsValid(std::span<const uint8_t> message) {
    const uint8_t source[6] = {127, 0, 0, 1, uint8_t(ntohs(peerAddress_.sin_port) >> 8),
                               uint8_t(ntohs(peerAddress_.sin_port))};
    return fromPeer_.check(message, source, wg::Clock::now()) != wg::MacCheck::invalidMac1;
  }

  bool sendTransport(wg::Keypair& keypair, const std::vector<uint8_t>& packet) {
    std::vector<uint8_t> buffer(wg::MESSAGE_TRANSPORT_OVERHEAD + wg::paddedSize(packet.size(), kMtu));
    std::copy(packet.begin(), packet.end(), buffer.begin() + wg::MESSAGE_TRANSPORT_HEADER_SIZE);
    auto counter = keypair.nextSendCounter();
    if (!counter) return false;
    auto size = wg::sealTransport(aead_, keypair, *counter, buffer, packet.size(), kMtu);
    return size && send(std::span(buffer).first(*size));
  }

  // Opens transport messages until one carries an IPv4 ICMP packet; its bytes.
  bool receivePacket(std::vector<uint8_t>& packet) {
    std::vector<uint8_t> message;
    while (receive({wg::MESSAGE_TRANSPORT}, message)) {
      auto header = wg::TransportHeader::parse(message);
      std::shared_ptr<wg::Keypair> keypair;
      for (auto candidate : {slots_.next(), slots_.current(), slots_.previous()})
        if (candidate && header && candidate->localIndex() == header->receiver) keypair = candidate;
      if (!keypair) return fail("transport message for an unknown index"), false;
      auto size = wg::openTransport(aead_, *keypair, message);
      if (!size) return fail("transport message does not authenticate"), false;
      if (slots_.confirm(*keypair).promoted) std::printf("  the first data message confirmed our keypair\n");
      if (*size == 0) {
        std::printf("  (keepalive, counter %llu)\n", (unsigned long long)header->counter);
        continue;
      }
      packet.assign(message.begin() + 16, message.begin() + 16 + std::ptrdiff_t(*size));
      if (packet.size() >= 28 && packet[0] == 0x45 && packet[9] == 1) {
        std::size_t total = std::size_t(packet[2]) << 8 | packet[3];
        if (total > packet.size() || *size % wg::MESSAGE_PADDING_MULTIPLE != 0)
          return fail("packet not padded to 16 bytes"), false;
        packet.resize(total);
        return true;
      }
    }
    return fail("no transport message"), false;
  }

  int respond(in_addr ourTunnel) {
    std::vector<uint8_t> message;
    if (!receive({wg::MESSAGE_INITIATION}, message)) return fail("no initiation from the peer");
    if (!macsValid(message)) return fail("initiation: mac1 invalid");
    auto initiation = wg::MessageInitiation::fromBytes(message);
    auto opened = wg::openInitiation(identity_, *initiation);
    if (!opened.ok()) return fail(opened.error().text());
    if (opened->initiatorStatic != peer_) return fail("initiation from an unexpected key");
    wg::Handshake handshake(peer_);
    handshake.setPresharedKey(psk_);
    if (Error err = handshake.acceptInitiation(identity_, *opened, wg::Clock::now())) return fail(err.text());
    auto response = handshake.createResponse(0x0badcafe, wg::Clock::now());
    if (!response.ok()) return fail(response.error().text());
    if (!toPeer_.addMacs(response->message.asBytes(), wg::Clock::now()) || !send(response->message.asBytes()))
      return fail("cannot send the response");
    slots_.install(response->keypair);
    std::printf("responder: initiation accepted, response sent\n");

    std::vector<uint8_t> request;
    if (!receivePacket(request)) return 1;
    in_addr to;
    std::memcpy(&to, &request[16], 4);
    if (request[20] != 8 || to.s_addr != ourTunnel.s_addr) return fail("expected an echo request to us");
    if (!slots_.current() || slots_.current()->localIndex() != 0x0badcafe) return fail("keypair not confirmed");
    in_addr from;
    std::memcpy(&from, &request[12], 4);
    auto reply = echoPacket(0, to, from, uint16_t(request[24] << 8 | request[25]),
                            uint16_t(request[26] << 8 | request[27]), &request[28], request.size() - 28);
    if (!sendTransport(*slots_.current(), reply)) return fail("cannot send the echo reply");
    std::printf("responder: echo request opened, echo reply sent\n");
    return 0;
  }

  int initiate(in_addr ourTunnel, in_addr peerTunnel) {
    wg::Handshake handshake(peer_);
    handshake.setPresharedKey(psk_);
    auto initiation = handshake.createInitiation(identity_, 0x0c0ffee0,
                                                 wg::tai64n(std::chrono::system_clock::now()));
    if (!initiation.ok()) return fail(initiation.error().text());
    if (!toPeer_.addMacs(initiation->asBytes(), wg::Clock::now()) || !send(initiation->asBytes()))
      return fail("cannot send the initiation");
    std::vector<uint8_t> message;
    if (!receive({wg::MESSAGE_RESPONSE}, message)) return fail("no response from the peer");
    if (!macsValid(message)) return fail("response: mac1 invalid");
    auto keypair = handshake.consumeResponse(identity_, *wg::MessageResponse::fromBytes(message), wg::Clock::now());
    if (!keypair.ok()) return fail(keypair.error().text());
    slots_.install(*keypair);
    std::printf("initiator: response consumed\n");

    const uint8_t data[16] = {'v', 'e', 'l', 'm', 'o', ' ', 'p', 'r', 'o', 'b', 'e', 0, 1, 2, 3, 4};
    if (!sendTransport(**keypair, echoPacket(8, ourTunnel, peerTunnel, 0x5151, 1, data, sizeof data)))
      return fail("cannot send the echo request");
    std::vector<uint8_t> reply;
    if (!receivePacket(reply)) return 1;
    if (reply[20] != 0 || reply.size() != 28 + sizeof data || std::memcmp(&reply[28], data, sizeof data) != 0)
      return fail("expected our echo reply");
    std::printf("initiator: echo reply received\n");
    return 0;
  }

  int cookie() {
    // The peer stays under load for a second after its queue drains: the
    // initiation with mac2 goes out in that second, so that a wrong mac2
    // would draw another cookie reply instead of a response. Floods are
    // bounded in count and time, and retried a few times on a busy machine.
    // wireguard-go makes its first cookie secret on whichever workers reach
    // it first, so a cookie taken from its first replies can be stale by the
    // time our initiation arrives: a refusal is retried with a new flood (the
    // secret is settled by then), and only a refusal every time fails.
    bool refusedEveryTime = true;
    for (int attempt = 1; attempt <= 3; ++attempt) {
      bool refused = false;
      wg::CookieGenerator cookies(peer_);  // no cookie yet: the flood carries no mac2
      wg::Handshake handshake(peer_);
      handshake.setPresharedKey(psk_);
      const uint32_t floodIndex = 0x0dd0dd00 + 2 * uint32_t(attempt), index = floodIndex + 1;
      auto flood = handshake.createInitiation(identity_, floodIndex, wg::tai64n(std::chrono::system_clock::now()));
      if (!flood.ok() || !cookies.addMacs(flood->asBytes(), wg::Clock::now()))
        return fail("cannot make the initiation");
      const auto floodEnd = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      for (int i = 0; i < kFloodMessages && std::chrono::steady_clock::now() < floodEnd; ++i) send(flood->asBytes());
      std::vector<uint8_t> message;
      std::optional<wg::MessageCookieReply> reply;
      while (!reply || wg::loadLe32(reply->receiver.data()) != floodIndex) {  // skips a late answer to the last attempt
        if (!receive({wg::MESSAGE_COOKIE_REPLY}, message)) return fail("no cookie reply: the peer never came under load");
        reply = wg::MessageCookieReply::fromBytes(message);
      }
      if (Error err = cookies.consumeReply(*reply, wg::Clock::now())) return fail(err.text());
      std::printf("cookie: the peer's cookie reply consumed\n");

      // Let the peer's queue drain (its remaining answers are skipped below).
      while (receive({wg::MESSAGE_COOKIE_REPLY, wg::MESSAGE_RESPONSE}, message, std::chrono::milliseconds(200))) {
      }
      auto initiation = handshake.createInitiation(identity_, index, wg::tai64n(std::chrono::system_clock::now()));
      if (!initiation.ok() || !cookies.addMacs(initiation->asBytes(), wg::Clock::now()))
        return fail("cannot make the initiation");
      if (std::all_of(initiation->mac2.begin(), initiation->mac2.end(), [](uint8_t b) { return b == 0; }))
        return fail("no mac2 after a cookie");
      send(initiation->asBytes());
      while (receive({wg::MESSAGE_COOKIE_REPLY, wg::MESSAGE_RESPONSE}, message, std::chrono::milliseconds(700))) {
        if (wg::loadLe32(message.data() + (wg::messageType(message) == wg::MESSAGE_RESPONSE ? 8 : 4)) != index)
          continue;  // an answer to the flood
        if (wg::messageType(message) == wg::MESSAGE_COOKIE_REPLY) {
          std::printf("cookie: the peer refused our mac2 (attempt %d)\n", attempt);
          refused = true;
          break;
        }
        auto keypair = handshake.consumeResponse(identity_, *wg::MessageResponse::fromBytes(message), wg::Clock::now());
        if (!keypair.ok()) return fail(keypair.error().text());
        std::printf("cookie: the initiation with mac2 was answered under load\n");
        return 0;
      }
      if (!refused) std::printf("cookie: no answer in time (attempt %d)\n", attempt);
      refusedEveryTime = refusedEveryTime && refused;
    }
    return fail(refusedEveryTime ? "the peer refused our mac2 every time" : "no response to the initiation with mac2");
  }

 private:
  static constexpr int kFloodMessages = 20000;

  wg::StaticIdentity identity_;
  wg::PublicKey peer_;
  wg::SymmetricKey psk_;
  int socket_;
  sockaddr_in peerAddress_;
  wg::CookieGenerator toPeer_;
  wg::CookieChecker fromPeer_;
  wg::KeypairSlots slots_;
  wg::AeadContext aead_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8)
    return fail("usage: handshake_probe OUR_PRIVATE_HEX PEER_PUBLIC_HEX PSK_HEX|- LISTEN_PORT PEER_PORT "
                "OUR_TUNNEL_IP PEER_TUNNEL_IP");
  std::array<uint8_t, wg::KEY_SIZE> privateBytes{}, pskBytes{};
  wg::PublicKey peer{};
  in_addr ourTunnel{}, peerTunnel{};
  if (!parseKey(argv[1], privateBytes) || !parseKey(argv[2], peer) ||
      (std::string(argv[3]) != "-" && !parseKey(argv[3], pskBytes)) || inet_pton(AF_INET, argv[6], &ourTunnel) != 1 ||
      inet_pton(AF_INET, argv[7], &peerTunnel) != 1)
    return fail("bad argument");
  auto identity = wg::StaticIdentity::fromPrivateKey(wg::PrivateKey(privateBytes));
  if (!identity.ok()) return fail(identity.error().text());

  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{}, remote{};
  local.sin_family = remote.sin_family = AF_INET;
  local.sin_addr.s_addr = remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  local.sin_port = htons(uint16_t(std::stoi(argv[4])));
  remote.sin_port = htons(uint16_t(std::stoi(argv[5])));
  timeval timeout{0, 100'000};
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
    return fail("cannot open the UDP socket");

  Probe probe(std::move(*identity), peer, wg::SymmetricKey(pskBytes), fd, remote);
  int status = probe.respond(ourTunnel);
  if (status == 0) status = probe.initiate(ourTunnel, peerTunnel);
  if (status == 0) status = probe.cookie();
  close(fd);
  if (status == 0) std::printf("interop: ok\n");
  return status;
}
