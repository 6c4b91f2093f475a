// The configuration protocol's text, as pure functions: set text in, typed
// operations out for the device to apply; a plain snapshot of the device in,
// get text out. Lines are "key=value", ended by "\n" (a "\r" before it is
// dropped). Socket framing ("set=1"/"get=1", the closing empty line,
// "errno=N") belongs to the socket front end; errnoAnswer() formats its
// answer line.
//
// Keys are 32 bytes written as 64 hex digits: lower case on output, either
// case on input.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "engine/base/ip.hpp"
#include "engine/uapi/prefix_positions.hpp"

namespace wg::uapi {

// A 32-byte key as the protocol carries it. Private and preshared keys pass
// through it, so it wipes its bytes when dropped, and == runs in constant
// time.
struct Key {
  std::array<uint8_t, 32> bytes{};

  Key() = default;
  Key(const Key&) = default;
  Key& operator=(const Key&) = default;
  ~Key();

  // 64 hex digits, either case; nullopt for anything else.
  static std::optional<Key> fromHex(std::string_view text);
  std::string hex() const;  // 64 lower-case hex digits

  bool isZero() const;
  bool operator==(const Key& other) const;
};

// Device-level settings of one set request; absent fields stay as they are.
struct DeviceUpdate {
  std::optional<Key> privateKey;       // all zeros: remove the private key
  std::optional<uint16_t> listenPort;  // 0: let the system choose
  std::optional<uint32_t> fwmark;      // 0: remove the mark
  bool replacePeers = false;           // remove every peer before the peer updates
};

// One peer section, from its public_key line to the next one. Absent fields
// stay as they are.
struct PeerUpdate {
  Key publicKey;
  // Remove the peer (if it exists); every other field is then to be ignored.
  bool remove = false;
  // Change the peer only if it exists; never create it.
  bool updateOnly = false;
  std::optional<Key> presharedKey;  // all zeros: no preshared key
  std::optional<Endpoint> endpoint;
  std::optional<uint16_t> persistentKeepaliveInterval;  // seconds; 0 disables
  // Remove all the peer's allowed IPs before adding `allowedIps`.
  bool replaceAllowedIps = false;
  // To add, in text order, as written (host bits not yet cleared). When the
  // text says replace_allowed_ips after some allowed_ip lines, those lines are
  // dropped here, as the replacement would remove them.
  std::vector<IpPrefix> allowedIps;
  // To remove ("allowed_ip=-<prefix>"), host bits cleared; each is removed
  // only where this peer owns it. Applied after replaceAllowedIps and before
  // `allowedIps`: a later line about the same prefix cancels an earlier one,
  // so the two lists never share a prefix and that order gives the text's
  // meaning.
  std::vector<IpPrefix> removedAllowedIps;
};

// The most a device holds, and so the most one set may name: peers, and
// allowed IPs over all peers. A set past either is refused with -ENOMEM and
// changes nothing.
inline constexpr std::size_t maxPeers = std::size_t(1) << 16;
inline constexpr std::size_t maxAllowedIps = std::size_t(1) << 22;

// A whole set request. The device applies it only when parsing succeeded,
// so a request with any bad line changes nothing. Order of application:
// the device settings, then replacePeers, then each peer section in order
// (a section whose public key is the device's own is to be ignored).
struct SetRequest {
  DeviceUpdate device;
  std::vector<PeerUpdate> peers;
};

// The outcome of parseSet: on success `code` is 0 and `request` holds the
// operations; on failure `code` is -EINVAL (unknown key, a key in the wrong
// place, a bad value), -EPROTO (a line without "=", or lines after an empty
// line) or -ENOMEM (more than maxPeers peer sections or maxAllowedIps
// allowed_ip lines), and `error` names the line and the fault, never a key's
// value.
struct ParsedSet {
  int code = 0;
  Error error;
  SetRequest request;
};

// Parses the body of a set request as it arrives, in pieces of any size,
// holding only the operations and the line not yet complete: a set's size
// is bounded by what it may name (maxPeers, maxAllowedIps), not by its
// bytes. Once a line is bad the operations are dropped and the rest is only
// read, so the sender can finish before it hears the answer. Time and
// memory grow linearly with the text.
class SetParser {
 public:
  // Reads the complete lines in `bytes` and keeps the rest for the next
  // call. Lines after an empty line are read only to refuse them.
  void feed(std::string_view bytes);
  // An empty line has been read: the request is complete on a socket.
  bool ended() const { return ended_; }
  // The line not yet complete, in bytes.
  size_t pendingBytes() const { return pending_.size(); }
  // The outcome, the end of input ending the last line.
  ParsedSet finish();

 private:
  void line(std::string_view text);
  // An allowed_ip or replace_allowed_ips line of `peer`'s section.
  Error allowedIpsLine(PeerUpdate& peer, std::string_view key, std::string_view value);
  // Refuses the set for `line`, dropping what was parsed.
  void fail(int code, int line, const Error& cause);
  // Settles the removals of the last peer section (see PeerUpdate).
  void closeSection();

  // Drops the removals of `peer`'s section so far (replace_allowed_ips).
  void dropRemovals(PeerUpdate& peer);

  // The last section's removals, kept in its removedAllowedIps (host bits
  // cleared, in the order first removed) as it is read: for each, how many
  // of the section's additions came before its last removal (those of the
  // same prefix it cancels), and whether one came after (which cancels the
  // removal). A removal costs about what an addition does.
  struct Removal {
    std::uint32_t additionsBefore = 0;
    bool addedAfter = false;
  };
  std::vector<Removal> removals_;
  PrefixPositions removalPositions_;
  std::size_t allowedIpLines_ = 0;
  ParsedSet out_;
  std::string pending_;
  int number_ = 0;
  int endedAt_ = 0;  // the number of the first empty line
  bool ended_ = false;
};

// Parses the body of a set request. Device keys (private_key, listen_port,
// fwmark, replace_peers) come before the first public_key line; peer keys
// (remove, update_only, preshared_key, endpoint,
// persistent_keepalive_interval, replace_allowed_ips, allowed_ip (a "-"
// before the prefix removes it), protocol_version) only after one. Boolean keys take only "true";
// protocol_version only "1"; numbers are plain decimal digits. Empty lines
// at the end of the text are ignored.
ParsedSet parseSet(std::string_view text);

// What get reports about one peer.
struct PeerState {
  Key publicKey;
  Key presharedKey;  // all zeros when none
  std::optional<Endpoint> endpoint;
  // Time of the last completed handshake since the Unix epoch; 0 and 0 when
  // there has been none.
  int64_t lastHandshakeTimeSec = 0;
  int64_t lastHandshakeTimeNsec = 0;
  uint64_t txBytes = 0;
  uint64_t rxBytes = 0;
  uint16_t persistentKeepaliveInterval = 0;
  std::vector<IpPrefix> allowedIps;  // written in this order

  bool operator==(const PeerState&) const = default;
};

// A plain snapshot of the device for get.
struct DeviceState {
  Key privateKey;                      // all zeros when none (not written)
  std::optional<uint16_t> listenPort;  // absent while no port is bound (not written)
  uint32_t fwmark = 0;                 // 0 when none (not written)
  std::vector<PeerState> peers;

  bool operator==(const DeviceState&) const = default;
};

// The get text: private_key, listen_port, fwmark (each only when set), then
// per peer public_key, preshared_key, protocol_version=1, endpoint (when
// known), last_handshake_time_sec, last_handshake_time_nsec, tx_bytes,
// rx_bytes, persistent_keepalive_interval and one allowed_ip per prefix.
// Every line ends in "\n"; no empty line or errno follows. The text holds
// the private and preshared keys in the clear: hand it only to the
// configuration socket's owner.
std::string writeGet(const DeviceState& state);

// Reads get text as writeGet writes it back into a snapshot (for readers of
// the counters, and for tests); any other key, a value out of range or a
// peer key before the first public_key is an error.
Result<DeviceState> parseGet(std::string_view text);

// The socket front end's closing answer: "errno=N\n\n", N being 0 or a
// negative errno value.
std::string errnoAnswer(int code);

}  // namespace wg::uapi
