// The set request's parser. Every line is checked before the device sees
// any of it, so a request with a bad line changes nothing.
#include <cerrno>
#include <utility>

#include "engine/base/decimal.hpp"
#include "engine/uapi/uapi.hpp"
#include "engine/uapi/uapi_lines.hpp"

namespace wg::uapi {
namespace {

// Quoted for error texts, cut short: keys come from outside.
std::string quoted(std::string_view key) {
  // A 40-character key shows its first 32 characters, then "...".
  constexpr size_t kShown = 32;
  return "\"" + std::string(key.substr(0, kShown)) + (key.size() > kShown ? "...\"" : "\"");
}

// The key is not shortened here: callers have already matched it to a known name. The value stays
// out of the message, as it may be a secret.
Error invalidValue(std::string_view key) { return Error(std::string(key) + ": invalid value"); }

Error parseTrue(std::string_view key, std::string_view value, bool& flag) {
  if (value != "true") return invalidValue(key);
  flag = true;
  return Error();
}

template <class T>
Error parseNumber(std::string_view key, std::string_view value, std::optional<T>& field) {
  // A repeated key replaces the earlier value. A bad one empties the field, but its error refuses
  // the whole set anyway.
  field = parseDecimal<T>(value);
  return field ? Error() : invalidValue(key);
}

Error parseKey(std::string_view key, std::string_view value, std::optional<Key>& field) {
  field = Key::fromHex(value);
  return field ? Error() : invalidValue(key);
}

template <class T>
Error parseText(std::string_view key, std::string_view value, std::optional<T>& field) {
  auto parsed = T::parse(value);
  if (!parsed.ok()) return invalidValue(key);
  field = std::move(*parsed);
  return Error();
}

Error applyDeviceLine(DeviceUpdate& device, std::string_view key, std::string_view value) {
  if (key == "private_key") return parseKey(key, value, device.privateKey);
  if (key == "listen_port") return parseNumber(key, value, device.listenPort);
  if (key == "fwmark") return parseNumber(key, value, device.fwmark);
  if (key == "replace_peers") return parseTrue(key, value, device.replacePeers);
  return Error("invalid device key " + quoted(key));
}

Error applyPeerLine(PeerUpdate& peer, std::string_view key, std::string_view value) {
  if (key == "remove") return parseTrue(key, value, peer.remove);
  if (key == "update_only") return parseTrue(key, value, peer.updateOnly);
  if (key == "preshared_key") return parseKey(key, value, peer.presharedKey);
  if (key == "endpoint") return parseText(key, value, peer.endpoint);
  if (key == "persistent_keepalive_interval") {
    return parseNumber(key, value, peer.persistentKeepaliveInterval);
  }
  if (key == "protocol_version") return value == "1" ? Error() : invalidValue(key);
  return Error("invalid peer key " + quoted(key));
}

ParsedSet failure(int code, int line, const Error& cause) {
  ParsedSet out;
  out.code = code;
  // The request stays empty, so a failed outcome carries no operations.
  out.error = Error::wrap("line " + std::to_string(line), cause);
  return out;
}

}  // namespace

void SetParser::feed(std::string_view bytes) {
  for (size_t newline; (newline = bytes.find('\n')) != std::string_view::npos;) {
    // A line that lies whole in this piece is parsed without a copy; only one begun in an earlier
    // piece is joined first. Feeding "listen_po" and then "rt=1\nfw" parses "listen_port=1" and
    // leaves "fw" pending.
    if (pending_.empty()) {
      line(bytes.substr(0, newline));
    } else {
      pending_.append(bytes.substr(0, newline));
      line(pending_);
      pending_.clear();
    }
    bytes.remove_prefix(newline + 1);
  }
  pending_.append(bytes);
}

ParsedSet SetParser::finish() {
  // A last line without a newline still counts, and must be read before the last section is
  // settled.
  if (!pending_.empty()) line(std::exchange(pending_, std::string()));
  closeSection();
  // Moves the outcome out, so a parser serves one request.
  return std::move(out_);
}

Error SetParser::allowedIpsLine(PeerUpdate& peer, std::string_view key, std::string_view value) {
  if (key == "replace_allowed_ips") {
    // The replacement would remove them again.
    peer.allowedIps.clear();
    dropRemovals(peer);
    return parseTrue(key, value, peer.replaceAllowedIps);
  }
  const bool removal = value.starts_with('-');
  std::optional<IpPrefix> prefix;
  if (Error err = parseText(key, removal ? value.substr(1) : value, prefix)) return err;
  const IpPrefix masked = prefix->masked();
  std::optional<std::size_t> removed = removalPositions_.find(masked, peer.removedAllowedIps);
  if (!removal) {
    if (removed) removals_[*removed].addedAfter = true;
    peer.allowedIps.push_back(*prefix);
    return Error();
  }
  if (!removed) {
    removed = peer.removedAllowedIps.size();
    peer.removedAllowedIps.push_back(masked);
    removals_.emplace_back();
    // The list already holds the prefix here, as the table reads it through the list when it
    // probes or grows.
    removalPositions_.add(masked, *removed, peer.removedAllowedIps);
  }
  // A repeated removal starts over: after "-A, +A, -A" the entry is {1, false}, so the addition at
  // index 0 is cancelled and the removal stands.
  removals_[*removed] = {std::uint32_t(peer.allowedIps.size()), false};
  return Error();
}

void SetParser::dropRemovals(PeerUpdate& peer) {
  peer.removedAllowedIps.clear();
  removals_.clear();
  removalPositions_.clear();
}

void SetParser::closeSection() {
  // Additions are settled only here, in one pass, so a removal never has to search the additions
  // already read.
  if (out_.code == 0 && !out_.request.peers.empty() && !removals_.empty()) {
    PeerUpdate& peer = out_.request.peers.back();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < peer.allowedIps.size(); ++i) {
      std::optional<std::size_t> removed = removalPositions_.find(peer.allowedIps[i].masked(), peer.removedAllowedIps);
      // For "+A, -A, +A" additionsBefore is 1: index 0 is dropped and index 1 kept. The order of
      // those kept does not change.
      if (!removed || i >= removals_[*removed].additionsBefore) peer.allowedIps[kept++] = peer.allowedIps[i];
    }
    peer.allowedIps.resize(kept);
    kept = 0;
    for (std::size_t i = 0; i < peer.removedAllowedIps.size(); ++i) {
      // This overwrites the list that the table's positions point into, so it must follow the last
      // find() above. In "+A, -A, +A" the removal goes, as an addition came after it.
      if (!removals_[i].addedAfter) peer.removedAllowedIps[kept++] = peer.removedAllowedIps[i];
    }
    peer.removedAllowedIps.resize(kept);
  }
  // The next section starts with no removals, since positions refer to one peer's list.
  removals_.clear();
  removalPositions_.clear();
}

void SetParser::line(std::string_view text) {
  ++number_;
  if (text.empty() || text == "\r") {
    // An empty line closes the request: only more empty lines may follow.
    if (!ended_) endedAt_ = number_;
    ended_ = true;
    return;
  }
  // Tested after the empty-line check, so ended() still turns true after a bad line and the sender
  // gets its answer. The first error is the one kept.
  if (out_.code != 0) return;
  if (ended_) {
    fail(-EPROTO, endedAt_, Error("text after an empty line"));
    return;
  }
  std::string_view key, value;
  if (!splitLine(text, key, value)) {
    fail(-EPROTO, number_, Error("no \"=\" in the line"));
    return;
  }
  SetRequest& request = out_.request;
  Error err;
  if (key == "public_key") {
    std::optional<Key> publicKey;
    err = parseKey(key, value, publicKey);
    // 65536 sections pass and the next is refused. A bad key on that line gives -EINVAL instead,
    // as it is checked first.
    if (!err && request.peers.size() == maxPeers) {
      return fail(-ENOMEM, number_, Error("more than " + std::to_string(maxPeers) + " peers"));
    }
    if (!err) {
      // Must come before the new peer is added, because it settles peers.back().
      closeSection();
      request.peers.emplace_back();
      request.peers.back().publicKey = *publicKey;
    }
  } else if (request.peers.empty()) {
    err = applyDeviceLine(request.device, key, value);
  } else if (key == "allowed_ip" || key == "replace_allowed_ips") {
    // Removals hold memory as additions do, and count with them.
    if (key == "allowed_ip" && allowedIpLines_++ == maxAllowedIps) {
      const bool removal = value.starts_with('-');
      return fail(-ENOMEM, number_,
                  Error("more than " + std::to_string(maxAllowedIps) + " allowed IPs" + (removal ? ", removals included" : "")));
    }
    err = allowedIpsLine(request.peers.back(), key, value);
  } else {
    err = applyPeerLine(request.peers.back(), key, value);
  }
  if (err) fail(-EINVAL, number_, err);
}

void SetParser::fail(int code, int line, const Error& cause) {
  // What was parsed is dropped, so a refused set holds nothing more.
  out_ = failure(code, line, cause);
  // The bookkeeping goes with the peers it describes, leaving closeSection() nothing to settle at
  // finish().
  removals_.clear();
  removalPositions_.clear();
}

ParsedSet parseSet(std::string_view text) {
  SetParser parser;
  parser.feed(text);
  return parser.finish();
}

std::string errnoAnswer(int code) { return "errno=" + std::to_string(code) + "\n\n"; }

}  // namespace wg::uapi
