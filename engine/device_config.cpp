// The device's side of the configuration protocol: applying parsed set
// operations and taking the snapshot that get reports.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "engine/device.hpp"

namespace wg {
namespace {

PublicKey publicKeyOf(const uapi::Key& key) {
  PublicKey out;
  std::copy(key.bytes.begin(), key.bytes.end(), out.begin());
  return out;
}

struct KeyHash {
  std::size_t operator()(const PublicKey& key) const {
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  }
};

uapi::Key uapiKeyOf(std::span<const std::uint8_t, KEY_SIZE> bytes) {
  uapi::Key key;
  std::copy(bytes.begin(), bytes.end(), key.bytes.begin());
  return key;
}

}  // namespace

IpcResult Device::ipcSet(std::string_view text) { return ipcSetParsed(uapi::parseSet(text)); }

IpcResult Device::ipcSetParsed(const uapi::ParsedSet& parsed) {
  // Every refusal is logged here, once, whoever asked for the set.
  auto refused = [this](IpcResult result) {
    log_.errorf("configuration refused: %s", result.message.c_str());
    return result;
  };
  if (parsed.code != 0) return refused({parsed.code, parsed.error.text()});
  std::vector<PeerHandle> touched;
  {
    std::unique_lock lock(configMu_);
    IpcResult result = checkCapacityLocked(parsed.request);
    if (result.errnoValue != 0) return refused(std::move(result));
    result = applyDevice(parsed.request.device);
    if (result.errnoValue != 0) return refused(std::move(result));
    if (parsed.request.device.replacePeers) {
      while (!peers_.empty()) removePeerLocked(peers_.begin()->second);
    }
    for (const uapi::PeerUpdate& update : parsed.request.peers) {
      applyPeer(update);
      auto it = peers_.find(publicKeyOf(update.publicKey));
      if (it != peers_.end()) touched.push_back(it->second);
    }
  }
  // Which peer an endpoint's address belongs to decides the way to it
  // (peer_endpoint.cpp): look again.
  routesVersion_.fetch_add(1, std::memory_order_relaxed);
  for (const PeerHandle& peer : touched) {
    startPeer(peer);
    flushStaged(peer);
  }
  return {};
}

IpcResult Device::checkCapacityLocked(const uapi::SetRequest& request) const {
  // Peers are counted as the set adds and removes them; each allowed IP it
  // adds counts as a new one (one it replaces or removes still counts).
  const bool keepOld = !request.device.replacePeers;
  std::size_t peers = keepOld ? peers_.size() : 0;
  std::size_t allowedIps = keepOld ? allowedIps_.size() : 0;
  std::unordered_map<PublicKey, bool, KeyHash> present;  // after the sections so far
  for (const uapi::PeerUpdate& update : request.peers) {
    const PublicKey key = publicKeyOf(update.publicKey);
    auto known = present.find(key);
    const bool exists = known != present.end() ? known->second : keepOld && peers_.contains(key);
    if (update.remove) {
      peers -= exists ? 1 : 0;
      present[key] = false;
      continue;
    }
    if (!exists && update.updateOnly) continue;
    peers += exists ? 0 : 1;
    present[key] = true;
    allowedIps += update.allowedIps.size();
  }
  if (peers > uapi::maxPeers) return {-ENOMEM, "more than " + std::to_string(uapi::maxPeers) + " peers"};
  if (allowedIps > uapi::maxAllowedIps) {
    return {-ENOMEM, "more than " + std::to_string(uapi::maxAllowedIps) + " allowed IPs"};
  }
  return {};
}

IpcResult Device::applyDevice(const uapi::DeviceUpdate& update) {
  // Everything that can fail comes first, so that a refused set changes
  // nothing: the new identity, then the new port.
  const std::optional<uapi::Key>& privateKey = update.privateKey;
  std::optional<StaticIdentity> newIdentity;
  if (privateKey && !privateKey->isZero()) {
    Result<StaticIdentity> identity =
        StaticIdentity::fromPrivateKey(PrivateKey{std::span<const std::uint8_t, KEY_SIZE>(privateKey->bytes)});
    if (!identity.ok()) return {-EINVAL, identity.error().text()};
    newIdentity = std::move(*identity);
  }
  // Compared as used (clamped), so the key in use written another way is
  // no change either.
  const bool keyChanges =
      privateKey && (identity_ && newIdentity
                         ? !(uapiKeyOf(identity_->privateKey.bytes()) == uapiKeyOf(newIdentity->privateKey.bytes()))
                         : identity_.has_value() != newIdentity.has_value());
  // A new port or mark may change the path datagrams take: the local
  // addresses that datagrams to peers leave from are chosen anew.
  bool pathChanges = false;
  if (update.listenPort && *update.listenPort != configuredPort_) {
    if (up_) {
      Result<std::uint16_t> bound = bind_->open(*update.listenPort);
      if (!bound.ok()) return {-EADDRINUSE, bound.error().text()};
    }
    configuredPort_ = *update.listenPort;
    pathChanges = true;
  }
  if (keyChanges) {
    identity_ = std::move(newIdentity);
    if (identity_) {
      cookieChecker_ = std::make_unique<CookieChecker>(identity_->publicKey);
      // A peer with our own key makes no sense.
      auto self = peers_.find(identity_->publicKey);
      if (self != peers_.end()) removePeerLocked(self->second);
    } else {
      cookieChecker_.reset();
    }
    // Sessions made under the old key still receive what is in flight; the
    // next packet out starts a handshake under the new key at once.
    for (const auto& [key, peer] : peers_) {
      std::lock_guard peerLock(peer->mu);
      expireKeypairsLocked(*peer);
    }
  }
  if (update.fwmark && *update.fwmark != fwmark_) {
    fwmark_ = *update.fwmark;
    bind_->setMark(fwmark_);
    pathChanges = true;
  }
  if (pathChanges) {
    for (const auto& [key, peer] : peers_) {
      std::lock_guard peerLock(peer->mu);
      peer->forgetSourceLocked();
    }
  }
  return {};
}

// The caller holds configMu_ exclusively. Removal comes before every other field, so an update
// with remove set never creates a peer and its remaining fields are ignored.
void Device::applyPeer(const uapi::PeerUpdate& update) {
  const PublicKey key = publicKeyOf(update.publicKey);
  if (identity_ && key == identity_->publicKey) return;
  auto it = peers_.find(key);
  if (update.remove) {
    if (it != peers_.end()) removePeerLocked(it->second);
    return;
  }
  if (it == peers_.end()) {
    if (update.updateOnly) return;
    // The number taken from peersAdded_ is never reused: with peers 0, 1 and 2, removing 1 and
    // adding it again gives it 3, and get then lists it last.
    it = peers_.emplace(key, std::make_shared<Peer>(key, peersAdded_++)).first;
  }
  const PeerHandle& peer = it->second;
  {
    std::lock_guard lock(peer->mu);
    if (update.presharedKey) {
      peer->presharedKey = SymmetricKey(std::span<const std::uint8_t, KEY_SIZE>(update.presharedKey->bytes));
      // The handshake has to be told of the key as well; the peer's own field is what get reports.
      peer->handshake.setPresharedKey(peer->presharedKey);
    }
    if (update.endpoint) peer->endpoint = *update.endpoint;
    if (update.persistentKeepaliveInterval) {
      peer->persistentKeepalive = *update.persistentKeepaliveInterval;
      // A peer that is not running just has the interval stored. For a running one the deadline
      // may move forward, so the timer thread is told while peer->mu is still held, as noteTimers
      // requires.
      if (peer->running) {
        peer->timers.setPersistentKeepalive(peer->persistentKeepalive, now());
        noteTimers(*peer);
      }
    }
  }
  // The order decides overlaps: old prefixes are cleared first, then single ones removed, then the
  // new ones inserted. A prefix both removed and added in one update therefore ends up with this
  // peer.
  if (update.replaceAllowedIps) allowedIps_.removeAll(peer);
  for (const IpPrefix& prefix : update.removedAllowedIps) allowedIps_.remove(prefix, peer);
  for (const IpPrefix& prefix : update.allowedIps) allowedIps_.insert(prefix, peer);
}

// Other threads may still hold the handle after the erase, so the peer is made inert here and not
// left to its destructor: it loses its routes, stops running, and has its timers stopped and its
// keys wiped under its own lock.
void Device::removePeerLocked(const PeerHandle& peer) {
  allowedIps_.removeAll(peer);
  {
    std::lock_guard lock(peer->mu);
    peer->running = false;
    peer->timers.stop();
    zeroKeysLocked(*peer);
  }
  peers_.erase(peer->publicKey);
}

// The map is sorted by public key, so the order of adding has to be restored from each peer's
// number.
std::vector<PeerHandle> Device::peersInOrderLocked() const {
  std::vector<PeerHandle> peers;
  peers.reserve(peers_.size());
  for (const auto& [key, peer] : peers_) peers.push_back(peer);
  std::sort(peers.begin(), peers.end(), [](const PeerHandle& x, const PeerHandle& y) { return x->order < y->order; });
  return peers;
}

// The shared lock holds peers and allowed IPs still for the whole snapshot. The counters are read
// outside peer->mu and may advance while the text is built.
std::string Device::ipcGet() {
  uapi::DeviceState state;
  std::shared_lock lock(configMu_);
  if (identity_) state.privateKey = uapiKeyOf(identity_->privateKey.bytes());
  // Only a port something listens on; none while down.
  if (std::uint16_t port = bind_->port()) state.listenPort = port;
  state.fwmark = fwmark_;
  for (const PeerHandle& peer : peersInOrderLocked()) {
    uapi::PeerState& out = state.peers.emplace_back();
    out.publicKey = uapiKeyOf(peer->publicKey);
    {
      std::lock_guard peerLock(peer->mu);
      out.presharedKey = uapiKeyOf(peer->presharedKey.bytes());
      out.endpoint = peer->endpoint;
      out.persistentKeepaliveInterval = peer->persistentKeepalive;
    }
    // Read once, so that seconds and nanoseconds belong to the same handshake: 5'250'000'000 gives
    // 5 and 250'000'000.
    const std::int64_t handshakeNs = peer->lastHandshakeNs;
    out.lastHandshakeTimeSec = handshakeNs / 1'000'000'000;
    out.lastHandshakeTimeNsec = handshakeNs % 1'000'000'000;
    out.txBytes = peer->txBytes;
    out.rxBytes = peer->rxBytes;
    out.allowedIps = allowedIps_.prefixesOf(peer);
  }
  return uapi::writeGet(state);
}

}  // namespace wg
