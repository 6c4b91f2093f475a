// The configuration a device keeps, applied the way a device applies a
// parsed set request; the fuzz targets compare it with what they test.
#pragma once

#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>
#include <string>

#include "engine/allowed_ips.hpp"
#include "engine/noise_pattern.hpp"
#include "engine/uapi/uapi.hpp"

namespace fuzz {

class ConfigModel {
 public:
  // The errno value a device answers (0 or -EINVAL for a private key that
  // gives no identity); a refused request changes nothing.
  int apply(const wg::uapi::SetRequest& request) {
    const wg::uapi::DeviceUpdate& device = request.device;
    if (device.privateKey) {
      std::optional<wg::StaticIdentity> identity;
      if (!device.privateKey->isZero()) {
        auto made = wg::StaticIdentity::fromPrivateKey(
            wg::PrivateKey{std::span<const std::uint8_t, wg::KEY_SIZE>(device.privateKey->bytes)});
        if (!made.ok()) return -EINVAL;
        identity = std::move(*made);
      }
      setIdentity(identity);
    }
    if (device.fwmark) state_.fwmark = *device.fwmark;
    if (device.replacePeers) {
      state_.peers.clear();
      allowedIps_.clear();
    }
    for (const wg::uapi::PeerUpdate& update : request.peers) applyPeer(update);
    return 0;
  }

  // The state as get reports it on a device that is down (no port bound).
  wg::uapi::DeviceState snapshot() const {
    wg::uapi::DeviceState out = state_;
    for (wg::uapi::PeerState& peer : out.peers) peer.allowedIps = allowedIps_.prefixesOf(peer.publicKey.hex());
    return out;
  }

 private:
  // The private key is kept as used (clamped), and a peer with the device's
  // own public key goes.
  void setIdentity(const std::optional<wg::StaticIdentity>& identity) {
    state_.privateKey = wg::uapi::Key();
    ownPublicKey_.reset();
    if (!identity) return;
    std::copy(identity->privateKey.data(), identity->privateKey.data() + wg::KEY_SIZE,
              state_.privateKey.bytes.begin());
    wg::uapi::Key own;
    std::copy(identity->publicKey.begin(), identity->publicKey.end(), own.bytes.begin());
    ownPublicKey_ = own;
    removePeer(own);
  }

  void removePeer(const wg::uapi::Key& key) {
    auto peer = std::find_if(state_.peers.begin(), state_.peers.end(),
                             [&](const wg::uapi::PeerState& p) { return p.publicKey == key; });
    if (peer != state_.peers.end()) state_.peers.erase(peer);
    allowedIps_.removeAll(key.hex());
  }

  void applyPeer(const wg::uapi::PeerUpdate& update) {
    if (ownPublicKey_ && update.publicKey == *ownPublicKey_) return;
    const std::string id = update.publicKey.hex();
    if (update.remove) {
      removePeer(update.publicKey);
      return;
    }
    auto peer = std::find_if(state_.peers.begin(), state_.peers.end(),
                             [&](const wg::uapi::PeerState& p) { return p.publicKey == update.publicKey; });
    if (peer == state_.peers.end()) {
      if (update.updateOnly) return;
      peer = state_.peers.insert(state_.peers.end(), wg::uapi::PeerState{});
      peer->publicKey = update.publicKey;
    }
    if (update.presharedKey) peer->presharedKey = *update.presharedKey;
    if (update.endpoint) peer->endpoint = update.endpoint;
    if (update.persistentKeepaliveInterval) peer->persistentKeepaliveInterval = *update.persistentKeepaliveInterval;
    if (update.replaceAllowedIps) allowedIps_.removeAll(id);
    for (const wg::IpPrefix& prefix : update.removedAllowedIps) allowedIps_.remove(prefix, id);
    for (const wg::IpPrefix& prefix : update.allowedIps) allowedIps_.insert(prefix, id);
  }

  wg::uapi::DeviceState state_;
  std::optional<wg::uapi::Key> ownPublicKey_;
  wg::AllowedIps<std::string> allowedIps_;
};

}  // namespace fuzz
