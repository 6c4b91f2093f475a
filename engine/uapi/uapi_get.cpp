// The get text: written from a snapshot, and read back into one.
#include "engine/base/decimal.hpp"
#include "engine/uapi/uapi.hpp"
#include "engine/uapi/uapi_lines.hpp"

namespace wg::uapi {
namespace {

// Appends in place, so the room writeGet reserves covers each line.
void addLine(std::string& out, std::string_view key, std::string_view value) {
  out.append(key).append("=").append(value).append("\n");
}

template <class T>
Error readNumber(std::string_view value, T& field) {
  // T comes from the field, so the field's own width sets the range: 70000 is no listen_port. On
  // failure the field keeps its old value.
  auto parsed = parseDecimal<T>(value);
  if (!parsed) return Error("invalid number");
  field = *parsed;
  return Error();
}

Error readKey(std::string_view value, Key& field) {
  auto parsed = Key::fromHex(value);
  if (!parsed) return Error("invalid key");
  field = *parsed;
  return Error();
}

Error readDeviceLine(DeviceState& state, std::string_view key, std::string_view value) {
  if (key == "private_key") return readKey(value, state.privateKey);
  if (key == "listen_port") {
    // The number goes through a plain integer, so listenPort becomes present only once the value
    // has parsed.
    uint16_t port = 0;
    if (Error err = readNumber(value, port)) return err;
    state.listenPort = port;
    return Error();
  }
  if (key == "fwmark") return readNumber(value, state.fwmark);
  return Error("unexpected device key");
}

Error readPeerLine(PeerState& peer, std::string_view key, std::string_view value) {
  if (key == "preshared_key") return readKey(value, peer.presharedKey);
  // Checked but not stored: writeGet writes the constant 1, so a snapshot has nothing to keep.
  if (key == "protocol_version") return value == "1" ? Error() : Error("unsupported version");
  if (key == "endpoint") {
    auto endpoint = Endpoint::parse(value);
    if (!endpoint.ok()) return endpoint.error();
    peer.endpoint = *endpoint;
    return Error();
  }
  if (key == "last_handshake_time_sec") return readNumber(value, peer.lastHandshakeTimeSec);
  if (key == "last_handshake_time_nsec") return readNumber(value, peer.lastHandshakeTimeNsec);
  if (key == "tx_bytes") return readNumber(value, peer.txBytes);
  if (key == "rx_bytes") return readNumber(value, peer.rxBytes);
  if (key == "persistent_keepalive_interval") return readNumber(value, peer.persistentKeepaliveInterval);
  if (key == "allowed_ip") {
    auto prefix = IpPrefix::parse(value);
    if (!prefix.ok()) return prefix.error();
    // Prefixes add up in text order, whereas a repeat of another key overwrites the earlier value.
    peer.allowedIps.push_back(*prefix);
    return Error();
  }
  return Error("unexpected peer key");
}

}  // namespace

std::string writeGet(const DeviceState& state) {
  // Room for everything at once: a reallocation would leave a copy of the
  // keys in freed memory.
  size_t allowedIps = 0;
  for (const PeerState& peer : state.peers) allowedIps += peer.allowedIps.size();
  std::string out;
  // An estimate with slack, not an exact size: 2 peers with 3 prefixes in all reserve 256 + 1024 +
  // 192 = 1472 bytes. A prefix line spends 12 of its 64 bytes on "allowed_ip=" and the newline.
  // Raise these numbers when adding or lengthening a line.
  out.reserve(256 + 512 * state.peers.size() + 64 * allowedIps);
  if (!state.privateKey.isZero()) addLine(out, "private_key", state.privateKey.hex());
  if (state.listenPort) addLine(out, "listen_port", std::to_string(*state.listenPort));
  if (state.fwmark != 0) addLine(out, "fwmark", std::to_string(state.fwmark));
  for (const PeerState& peer : state.peers) {
    // This must be the peer's first line, as parseGet starts a new peer at each public_key.
    addLine(out, "public_key", peer.publicKey.hex());
    // Written even when there is none, as 64 zeros, which parseGet reads back as the same zero
    // key.
    addLine(out, "preshared_key", peer.presharedKey.hex());
    addLine(out, "protocol_version", "1");
    if (peer.endpoint) addLine(out, "endpoint", peer.endpoint->text());
    addLine(out, "last_handshake_time_sec", std::to_string(peer.lastHandshakeTimeSec));
    addLine(out, "last_handshake_time_nsec", std::to_string(peer.lastHandshakeTimeNsec));
    addLine(out, "tx_bytes", std::to_string(peer.txBytes));
    addLine(out, "rx_bytes", std::to_string(peer.rxBytes));
    addLine(out, "persistent_keepalive_interval", std::to_string(peer.persistentKeepaliveInterval));
    for (const IpPrefix& prefix : peer.allowedIps) addLine(out, "allowed_ip", prefix.text());
  }
  return out;
}

Result<DeviceState> parseGet(std::string_view text) {
  DeviceState state;
  LineReader lines(text);
  for (;;) {
    const LineReader::Status status = lines.next();
    // Also reached after trailing empty lines. An "errno=0" line would be refused as an unexpected
    // key, so a socket answer must lose it first.
    if (status == LineReader::Status::end) return state;
    const std::string where = "get line " + std::to_string(lines.number());
    if (status != LineReader::Status::line) return Error(where + ": not a key=value line");
    const std::string_view key = lines.key();
    const std::string_view value = lines.value();
    Error err;
    if (key == "public_key") {
      // The peer is added before its key is checked; a bad key returns an error, and the
      // half-filled state goes with it.
      state.peers.emplace_back();
      err = readKey(value, state.peers.back().publicKey);
    } else if (state.peers.empty()) {
      // Only until the first public_key: after that a device key is refused as an unexpected peer
      // key.
      err = readDeviceLine(state, key, value);
    } else {
      err = readPeerLine(state.peers.back(), key, value);
    }
    // Names the line and the key but not the value, which may be a secret.
    if (err) return Error::wrap(where + ": " + std::string(key), err);
  }
}

}  // namespace wg::uapi
