// The receive path:
//
//   UDP read (a batch of up to 128 datagrams per socket, into buffers owned
//   by the socket's reader thread)
//     -> handshake messages (initiation, response, cookie reply, each of its
//        exact size): copied to the handshake worker's queue
//     -> transport data: receiver index -> keypair (session table)
//     -> open every message in place (parallel, on the reader thread and the
//        crypto helpers)
//     -> in batch order: replay check; the first message under a responder's
//        new keypair confirms it; the endpoint follows the source; keepalives
//        end here; the inner packet must be IPv4/IPv6, no longer than the
//        plaintext, and come from an address the peer owns (allowed IPs)
//     -> write the batch to the TUN, in order
#include "engine/device.hpp"
#include "engine/session_aead.hpp"

namespace wg {
namespace {

constexpr std::size_t batchSize = 128;

// The inner packet's true length (the plaintext may carry padding) and its
// source address; nothing for a packet that is not IPv4/IPv6 or whose
// header claims more bytes than there are.
struct InnerPacket {
  std::size_t size;
  IpFamily family;
  const std::uint8_t* source;
};

std::optional<InnerPacket> parseInner(const std::uint8_t* data, std::size_t size) {
  if (size >= 20 && data[0] >> 4 == 4) {
    const std::size_t total = std::size_t(data[2]) << 8 | data[3];
    if (total < 20 || total > size) return std::nullopt;
    return InnerPacket{total, IpFamily::v4, data + 12};
  }
  if (size >= 40 && data[0] >> 4 == 6) {
    const std::size_t total = 40 + (std::size_t(data[4]) << 8 | data[5]);
    if (total > size) return std::nullopt;
    return InnerPacket{total, IpFamily::v6, data + 8};
  }
  return std::nullopt;
}

}  // namespace

void Device::udpReader(std::size_t socket) {
  const std::size_t capacity = packetCapacity() + MESSAGE_TRANSPORT_OVERHEAD;
  std::unique_ptr<std::uint8_t[]> storage(new std::uint8_t[capacity * batchSize]);
  std::vector<Datagram> datagrams(batchSize);
  for (std::size_t i = 0; i < batchSize; ++i) datagrams[i] = {storage.get() + i * capacity, capacity, 0, {}, 0};
  std::vector<Datagram> split;  // views of the datagrams, coalesced ones split
  split.reserve(batchSize);
  Clock::duration pause = firstRetryPause;
  for (;;) {
    Result<std::size_t> received = bind_->receive(socket, datagrams);
    if (!received.ok()) {
      // Without an errno value the sockets were closed: the device stops.
      if (closing_ || received.error().code() == 0) return;
      log_.errorf("%s; retrying", received.error().text().c_str());
      if (!pauseBeforeRetry(pause)) return;
      continue;
    }
    pause = firstRetryPause;
    split.clear();
    for (std::size_t i = 0; i < *received; ++i) splitSegments(datagrams[i], split);
    receive(split);
  }
}

void Device::receive(std::span<Datagram> datagrams) {
  thread_local std::vector<Datagram*> data;
  data.clear();
  for (Datagram& datagram : datagrams) {
    const std::span<const std::uint8_t> bytes(datagram.data, datagram.size);
    switch (messageType(bytes)) {
      case MESSAGE_INITIATION:
        if (datagram.size == MESSAGE_INITIATION_SIZE) queueHandshake(datagram);
        break;
      case MESSAGE_RESPONSE:
        if (datagram.size == MESSAGE_RESPONSE_SIZE) queueHandshake(datagram);
        break;
      case MESSAGE_COOKIE_REPLY:
        if (datagram.size == MESSAGE_COOKIE_REPLY_SIZE) queueHandshake(datagram);
        break;
      case MESSAGE_TRANSPORT:
        if (datagram.size >= MESSAGE_KEEPALIVE_SIZE) data.push_back(&datagram);
        break;
      default:
        break;
    }
  }
  if (!data.empty()) receiveData(data);
}

void Device::receiveData(std::span<Datagram*> datagrams) {
  struct Item {
    Datagram* datagram;
    Session session;
    std::uint64_t counter;
    std::optional<std::size_t> plaintext;
  };
  // Per-thread scratch, named by reference so the crypto helpers running the
  // lambda below see this thread's items.
  thread_local std::vector<Item> scratchItems;
  std::vector<Item>& items = scratchItems;
  items.clear();
  const TimePoint t = now();
  for (Datagram* datagram : datagrams) {
    std::optional<TransportHeader> header = TransportHeader::parse(std::span(datagram->data, datagram->size));
    if (!header) continue;
    std::optional<Session> session = sessions_.lookup(header->receiver);
    if (!session || !session->keypair || session->keypair->expired(t)) continue;
    items.push_back({datagram, std::move(*session), header->counter, std::nullopt});
  }
  crypto_.run(items.size(), [&](std::size_t i) {
    Item& item = items[i];
    SessionAead aead;
    item.plaintext =
        openTransport(aead.context(), *item.session.keypair, std::span(item.datagram->data, item.datagram->size));
  });

  thread_local std::vector<PacketRef> toTun;
  thread_local std::vector<PeerHandle> confirmed;
  thread_local std::vector<PeerHandle> rekey;
  toTun.clear();
  confirmed.clear();
  rekey.clear();
  {
    std::shared_lock config(configMu_);
    for (Item& item : items) {
      if (!item.plaintext) continue;
      {
        std::lock_guard lock(item.session.window->mu);
        if (!item.session.window->filter.checkAndUpdate(item.counter)) continue;
      }
      const PeerHandle& peer = item.session.peer;
      KeypairSlots::Confirmation confirmation = peer->keypairs.confirm(*item.session.keypair);
      if (confirmation.promoted) {
        // Recorded before the packet is delivered, so whoever sees the packet
        // sees the handshake too.
        peer->lastHandshakeNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
        confirmed.push_back(peer);
        if (confirmation.dropped) forgetKeypairs({confirmation.dropped});
      }
      peer->rxBytes += item.datagram->size;
      const std::uint8_t* plaintext = item.datagram->data + MESSAGE_TRANSPORT_HEADER_SIZE;
      std::optional<InnerPacket> inner;
      if (*item.plaintext > 0) {
        inner = parseInner(plaintext, *item.plaintext);
        const PeerHandle* owner = inner ? allowedIps_.lookup(inner->family, inner->source) : nullptr;
        if (!owner || *owner != peer) inner.reset();
      }
      {
        std::lock_guard lock(peer->mu);
        if (!peer->running) continue;
        updateEndpoint(*peer, item.datagram->endpoint);
        peer->timers.authenticatedPacketReceived();
        peer->timers.packetTraversal(t);
        // Any data wants an answer, even a packet the checks above dropped:
        // the peer cannot tell, and would otherwise wait for a reply.
        if (*item.plaintext > 0) peer->timers.dataReceived(t);
        // Ask once for a new keypair before ours can no longer receive.
        if (!peer->rekeyRequestedOnReceive) {
          std::shared_ptr<Keypair> current = peer->keypairs.current();
          if (current && current->isInitiator() &&
              t - current->created() >= REJECT_AFTER_TIME - KEEPALIVE_TIMEOUT - REKEY_TIMEOUT) {
            peer->rekeyRequestedOnReceive = true;
            rekey.push_back(peer);
          }
        }
        noteTimers(*peer);
      }
      if (inner) toTun.push_back({item.datagram->data + MESSAGE_TRANSPORT_HEADER_SIZE, inner->size, inner->size});
    }
  }
  items.clear();  // let go of sessions before the writes below
  if (!toTun.empty()) {
    noteTunWrite(tun_->write(toTun));
  }
  for (const PeerHandle& peer : confirmed) {
    {
      std::lock_guard lock(peer->mu);
      peer->timers.handshakeComplete();
      peer->rekeyRequestedOnReceive = false;
    }
    flushStaged(peer);
  }
  for (const PeerHandle& peer : rekey) sendInitiation(peer, false);
}

}  // namespace wg
