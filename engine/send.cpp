// The send path:
//
//   TUN read (a batch of up to 128 packets, into buffers owned by the reader
//   thread, each with room for the transport header in front)
//     -> route: destination address -> peer (allowed IPs, longest prefix);
//        no peer: an ICMP unreachable back into the TUN
//        (icmp_unreachable.hpp); one of our own datagrams to that peer
//        coming back through the tunnel: dropped (loop_guard.hpp)
//     -> per peer, in batch order:
//          no usable keypair: stage the packets (at most MAX_STAGED_PACKETS,
//          oldest dropped first) and start a handshake; they are sent when it
//          completes
//          else: assign counters (sequential, from the current keypair)
//     -> seal every packet in place (parallel, on the reader thread and the
//        crypto helpers); a packet that is itself a tunnel's datagram
//        becomes an onion layer, sent unfragmented (loop_guard.hpp)
//     -> transmit the batch in counter order (one sendmmsg on Linux)
//
// Nothing on this path allocates once the reader's buffers exist; only
// staging copies packets.
#include <cerrno>
#include <cstring>

#include "engine/device.hpp"
#include "engine/loop_guard.hpp"
#include "engine/session_aead.hpp"

namespace wg {
namespace {

constexpr std::size_t batchSize = 128;

// The destination address of an IP packet, or nothing for a packet that is
// not IPv4 or IPv6 or too short to have one.
std::optional<std::pair<IpFamily, const std::uint8_t*>> destinationOf(const PacketRef& packet) {
  if (packet.size >= 20 && packet.data[0] >> 4 == 4) return std::pair{IpFamily::v4, packet.data + 16};
  if (packet.size >= 40 && packet.data[0] >> 4 == 6) return std::pair{IpFamily::v6, packet.data + 24};
  return std::nullopt;
}

// A TUN read that failed for want of memory or buffers waits a moment
// before the next; other failures of one read (EINVAL: the system dropped
// that packet) go on at once.
bool shortOfResources(int code) { return code == ENOBUFS || code == ENOMEM; }

// Failed reads in a row, none succeeding, after which the interface is taken
// for broken.
constexpr int failedReadsToStop = 100;

}  // namespace

void Device::tunReader() {
  const std::size_t capacity = packetCapacity();
  const std::size_t stride = MESSAGE_TRANSPORT_HEADER_SIZE + capacity + MESSAGE_PADDING_MULTIPLE + AEAD_TAG_SIZE;
  std::unique_ptr<std::uint8_t[]> storage(new std::uint8_t[stride * batchSize]);
  std::vector<PacketRef> packets(batchSize);
  std::vector<PeerHandle> owners(batchSize);
  std::vector<std::size_t> unroutable;
  unroutable.reserve(batchSize);
  std::vector<std::uint8_t> answer(ICMP_UNREACHABLE_MAX_SIZE);
  UnreachableRateLimit unreachableLimit;
  Clock::duration pause = firstRetryPause;
  int failedReads = 0;
  for (;;) {
    for (std::size_t i = 0; i < batchSize; ++i) {
      packets[i] = {storage.get() + i * stride + MESSAGE_TRANSPORT_HEADER_SIZE, capacity, 0};
    }
    Result<std::size_t> read = tun_->read(packets);
    if (!read.ok()) {
      if (closing_) return;
      const int code = read.error().code();
      if (tunGone(code) || ++failedReads >= failedReadsToStop) return stopAfterFailure(read.error().text());
      log_.errorf("%s; retrying", read.error().text().c_str());
      if (shortOfResources(code) && !pauseBeforeRetry(pause)) return;
      continue;
    }
    pause = firstRetryPause;
    failedReads = 0;
    const std::size_t count = *read;
    const std::uint16_t port = bind_->port();
    unroutable.clear();
    {
      std::shared_lock lock(configMu_);
      for (std::size_t i = 0; i < count; ++i) {
        auto destination = destinationOf(packets[i]);
        const PeerHandle* owner = destination ? allowedIps_.lookup(destination->first, destination->second) : nullptr;
        owners[i] = owner ? *owner : nullptr;
        if (destination && !owner) unroutable.push_back(i);
        if (owner && port != 0 && comesBackAround(**owner, packets[i], port)) owners[i].reset();
      }
    }
    for (std::size_t i : unroutable) answerUnreachable(packets[i], answer, unreachableLimit);
    // Runs of packets for the same peer go out together, in order.
    for (std::size_t start = 0; start < count;) {
      std::size_t end = start + 1;
      while (end < count && owners[end] == owners[start]) ++end;
      if (owners[start]) sendToPeer(owners[start], std::span(packets).subspan(start, end - start));
      start = end;
    }
    for (std::size_t i = 0; i < count; ++i) owners[i].reset();
  }
}

bool Device::comesBackAround(Peer& peer, const PacketRef& packet, std::uint16_t listenPort) {
  std::optional<Endpoint> to = udpDestinationFrom(std::span(packet.data, packet.size), listenPort);
  if (!to) return false;
  {
    std::lock_guard lock(peer.mu);
    if (!peer.endpoint || !sameAddressAndPort(*to, *peer.endpoint)) return false;
  }
  log_.errorf("dropped our own datagram to %s, back through %s: a route into the tunnel covers the peer's endpoint "
              "(a routing loop)",
              to->text().c_str(), tun_->name().c_str());
  // The routes changed under us: the next send looks for the way around.
  recheckPathsSoon();
  return true;
}

void Device::answerUnreachable(const PacketRef& packet, std::span<std::uint8_t> answer, UnreachableRateLimit& limit) {
  const std::size_t size = buildUnreachable(std::span(packet.data, packet.size), answer);
  if (size == 0 || !limit.admit(now())) return;
  const PacketRef reply{answer.data(), answer.size(), size};
  noteTunWrite(tun_->write(std::span(&reply, 1)));
}

void Device::stage(Peer& peer, std::span<const PacketRef> packets) {
  for (const PacketRef& packet : packets) {
    if (peer.staged.size() >= MAX_STAGED_PACKETS) peer.staged.pop_front();
    std::vector<std::uint8_t>& copy = peer.staged.emplace_back(MESSAGE_TRANSPORT_HEADER_SIZE);
    copy.reserve(MESSAGE_TRANSPORT_HEADER_SIZE + packet.size + MESSAGE_PADDING_MULTIPLE + AEAD_TAG_SIZE);
    copy.insert(copy.end(), packet.data, packet.data + packet.size);
  }
}

void Device::sendToPeer(const PeerHandle& peer, std::span<PacketRef> packets) {
  const TimePoint t = now();
  std::shared_ptr<Keypair> keypair = peer->keypairs.current();
  // Per-thread scratch, named by reference: the crypto helpers that run the
  // lambda below must see this thread's vectors, not their own.
  thread_local std::vector<std::uint64_t> scratchCounters;
  thread_local std::vector<Datagram> scratchDatagrams;
  std::vector<std::uint64_t>& counters = scratchCounters;
  std::vector<Datagram>& datagrams = scratchDatagrams;
  counters.clear();
  if (keypair && !keypair->expired(t)) {
    for (std::size_t i = 0; i < packets.size(); ++i) {
      std::optional<std::uint64_t> counter = keypair->nextSendCounter();
      if (!counter) break;
      counters.push_back(*counter);
    }
  }
  const bool stagedSome = counters.size() < packets.size();
  if (stagedSome) {
    {
      std::lock_guard lock(peer->mu);
      if (!peer->running) return;
      stage(*peer, packets.subspan(counters.size()));
    }
    packets = packets.first(counters.size());
    if (packets.empty()) return sendStagedOrInitiate(peer, keypair, t);
  }

  const std::size_t mtu = static_cast<std::size_t>(tun_->mtu());
  datagrams.resize(packets.size());
  crypto_.run(packets.size(), [&](std::size_t i) {
    PacketRef& packet = packets[i];
    std::uint8_t* message = packet.data - MESSAGE_TRANSPORT_HEADER_SIZE;
    const std::size_t room = MESSAGE_TRANSPORT_HEADER_SIZE + packet.size + MESSAGE_PADDING_MULTIPLE + AEAD_TAG_SIZE;
    // Read before sealing overwrites the packet.
    datagrams[i].dontFragment = carriesTunnelDatagram(std::span(packet.data, packet.size));
    SessionAead aead;
    std::optional<std::size_t> sealed =
        sealTransport(aead.context(), *keypair, counters[i], std::span(message, room), packet.size, mtu);
    datagrams[i].data = message;
    datagrams[i].size = sealed.value_or(0);
  });

  std::optional<Endpoint> endpoint = sendingEndpoint(*peer);
  if (!endpoint) {
    log_.verbosef("no endpoint for a peer; dropped %zu packets", packets.size());
    return;
  }
  std::size_t bytes = 0;
  std::size_t kept = 0;
  bool anyData = false;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (datagrams[i].size == 0) continue;  // sealing failed: nothing to send
    anyData |= packets[i].size > 0;
    bytes += datagrams[i].size;
    datagrams[kept] = datagrams[i];
    datagrams[kept++].endpoint = *endpoint;
  }
  // The timers first: an answer may arrive before send() returns, and what
  // it arms must not be reset by this. A failed send counts too, so the
  // peer's state moves on as if the network had lost the packets.
  {
    std::lock_guard lock(peer->mu);
    if (anyData) peer->timers.dataSent(t);
    peer->timers.authenticatedPacketSent();
    peer->timers.packetTraversal(t);
    noteTimers(*peer);
  }
  if (Error err = sendToEndpoint(*peer, std::span(datagrams).first(kept))) {
    log_.errorf("sending to a peer failed: %s", err.text().c_str());
  } else {
    peer->txBytes += bytes;
  }
  // Last: both calls below may send through this function again, which
  // reuses this thread's scratch vectors.
  if (stagedSome) return sendStagedOrInitiate(peer, keypair, t);
  // Judged on the counters this call reserved: a key change that moves the
  // counter on meanwhile starts its handshake with the next packet instead.
  const bool rekey = counters.back() >= REKEY_AFTER_MESSAGES ||
                     (keypair->isInitiator() && t - keypair->created() >= REKEY_AFTER_TIME);
  if (rekey) sendInitiation(peer, false);
}

void Device::sendStagedOrInitiate(const PeerHandle& peer, const std::shared_ptr<Keypair>& unusable, TimePoint t) {
  // A handshake that completed after `unusable` was read has flushed the
  // staged packets before ours joined them: send them under its keypair
  // rather than leave them for the next packet.
  std::shared_ptr<Keypair> current = peer->keypairs.current();
  if (current && current != unusable && !current->expired(t) && current->sendCounter() < REJECT_AFTER_MESSAGES) {
    flushStaged(peer);
  } else {
    sendInitiation(peer, false);
  }
}

void Device::flushStaged(const PeerHandle& peer) {
  std::deque<std::vector<std::uint8_t>> staged;
  {
    std::lock_guard lock(peer->mu);
    if (!peer->running) return;
    staged.swap(peer->staged);
  }
  if (staged.empty()) return;
  std::vector<PacketRef> packets;
  packets.reserve(staged.size());
  for (std::vector<std::uint8_t>& packet : staged) {
    const std::size_t size = packet.size() - MESSAGE_TRANSPORT_HEADER_SIZE;
    packet.resize(packet.size() + MESSAGE_PADDING_MULTIPLE + AEAD_TAG_SIZE);
    packets.push_back({packet.data() + MESSAGE_TRANSPORT_HEADER_SIZE, packet.size() - MESSAGE_TRANSPORT_HEADER_SIZE, size});
  }
  sendToPeer(peer, packets);
}

void Device::sendKeepalive(const PeerHandle& peer) {
  // Staged packets say as much as a keepalive would, and a keepalive staged
  // beside them would push the oldest out.
  bool nothingStaged;
  {
    std::lock_guard lock(peer->mu);
    nothingStaged = peer->staged.empty();
  }
  if (!nothingStaged) {
    flushStaged(peer);
    return;
  }
  std::uint8_t buffer[MESSAGE_KEEPALIVE_SIZE + MESSAGE_PADDING_MULTIPLE] = {};
  PacketRef keepalive{buffer + MESSAGE_TRANSPORT_HEADER_SIZE, sizeof buffer - MESSAGE_TRANSPORT_HEADER_SIZE, 0};
  sendToPeer(peer, std::span(&keepalive, 1));
}

void Device::sendInitiation(const PeerHandle& peer, bool retry) {
  const TimePoint t = now();
  std::optional<StaticIdentity> identity;
  {
    std::shared_lock lock(configMu_);
    identity = identity_;
  }
  if (!identity) return;
  std::optional<MessageInitiation> initiation;
  {
    // The index and the handshake change together under the peer's lock,
    // which removing the peer also takes: no index outlives its peer.
    std::lock_guard lock(peer->mu);
    if (!peer->running) return;
    if (!retry && peer->lastHandshakeSent && t - *peer->lastHandshakeSent < REKEY_TIMEOUT) return;
    // Also when the attempt fails below: a failing one is not retried per packet.
    peer->lastHandshakeSent = t;
    abandonHandshakeLocked(*peer);
    Result<std::uint32_t> index = sessions_.insert(Session{peer, nullptr, nullptr});
    if (!index.ok()) {
      log_.errorf("handshake: %s", index.error().text().c_str());
      return;
    }
    Result<MessageInitiation> created =
        peer->handshake.createInitiation(*identity, *index, tai64n(std::chrono::system_clock::now()));
    if (!created.ok()) {
      sessions_.remove(*index);
      log_.errorf("handshake initiation failed: %s", created.error().text().c_str());
      return;
    }
    if (!peer->cookies.addMacs(created->asBytes(), t)) {
      abandonHandshakeLocked(*peer);
      return;
    }
    initiation = *created;
    peer->timers.handshakeInitiated(t, retry);
    noteTimers(*peer);
  }
  log_.verbosef("sending handshake initiation%s", retry ? " (retry)" : "");
  sendHandshakeMessage(peer, initiation->asBytes());
}

void Device::sendHandshakeMessage(const PeerHandle& peer, std::span<uint8_t> message) {
  std::optional<Endpoint> endpoint = sendingEndpoint(*peer);
  if (!endpoint) return;  // the peer must reach us first
  {
    std::lock_guard lock(peer->mu);
    // Before the send: the answer may arrive at once.
    peer->timers.authenticatedPacketSent();
    peer->timers.packetTraversal(now());
    noteTimers(*peer);
  }
  Datagram datagram{message.data(), message.size(), message.size(), *endpoint};
  if (Error err = sendToEndpoint(*peer, std::span(&datagram, 1))) {
    log_.errorf("sending a handshake message failed: %s", err.text().c_str());
    return;
  }
  peer->txBytes += message.size();
}

}  // namespace wg
