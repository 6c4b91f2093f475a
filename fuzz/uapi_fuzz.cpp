// Feeds arbitrary text to the set parser (and to the get parser). Text the
// set parser accepts is applied to a small model of a device's
// configuration, whose get text must read back to the same state.
#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <string>

#include "engine/allowed_ips.hpp"
#include "engine/uapi.hpp"

namespace {

using namespace wg::uapi;

// The configuration a device keeps, applied the way the device applies a
// set request (without the check against the device's own public key,
// which needs the key exchange).
class ConfigModel {
 public:
  void apply(const SetRequest& request) {
    const DeviceUpdate& device = request.device;
    if (device.privateKey) state_.privateKey = *device.privateKey;
    if (device.listenPort) state_.listenPort = device.listenPort;
    if (device.fwmark) state_.fwmark = *device.fwmark;
    if (device.replacePeers) {
      state_.peers.clear();
      allowedIps_.clear();
    }
    for (const PeerUpdate& update : request.peers) applyPeer(update);
  }

  DeviceState snapshot() const {
    DeviceState out = state_;
    for (PeerState& peer : out.peers) peer.allowedIps = allowedIps_.prefixesOf(peer.publicKey.hex());
    return out;
  }

 private:
  void applyPeer(const PeerUpdate& update) {
    const std::string id = update.publicKey.hex();
    auto peer = std::find_if(state_.peers.begin(), state_.peers.end(),
                             [&](const PeerState& p) { return p.publicKey == update.publicKey; });
    if (update.remove) {
      if (peer != state_.peers.end()) state_.peers.erase(peer);
      allowedIps_.removeAll(id);
      return;
    }
    if (peer == state_.peers.end()) {
      if (update.updateOnly) return;
      peer = state_.peers.insert(state_.peers.end(), PeerState{});
      peer->publicKey = update.publicKey;
    }
    if (update.presharedKey) peer->presharedKey = *update.presharedKey;
    if (update.endpoint) peer->endpoint = update.endpoint;
    if (update.persistentKeepaliveInterval) {
      peer->persistentKeepaliveInterval = *update.persistentKeepaliveInterval;
    }
    if (update.replaceAllowedIps) allowedIps_.removeAll(id);
    for (const wg::IpPrefix& prefix : update.removedAllowedIps) allowedIps_.remove(prefix, id);
    for (const wg::IpPrefix& prefix : update.allowedIps) allowedIps_.insert(prefix, id);
  }

  DeviceState state_;
  wg::AllowedIps<std::string> allowedIps_;
};

// Parses `text` as a set request and checks what follows from that.
void checkSet(std::string_view text) {
  const ParsedSet parsed = parseSet(text);
  if (parsed.code != 0) {
    if ((parsed.code != -EINVAL && parsed.code != -EPROTO) || !parsed.error) abort();
    return;
  }
  ConfigModel model;
  model.apply(parsed.request);
  const DeviceState state = model.snapshot();
  const auto readBack = parseGet(writeGet(state));
  if (!readBack.ok() || !(*readBack == state)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parseGet(text);
  checkSet(text);
  // The same text as the body of a peer section, which random text rarely
  // opens with a valid public key of its own.
  checkSet("public_key=6dc9d14d879972b3f360bbe1c2796a91d71cef997921358d7fce6db2474f306a\n" +
           std::string(text));
  return 0;
}
