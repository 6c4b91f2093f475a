// mac1, mac2 and cookie replies: the handshake's defence against floods.
//
// Every initiation and response ends in mac1 and mac2:
//   mac1 = BLAKE2s-128(key = HASH("mac1----" ‖ receiver's static public), message up to mac1)
//   mac2 = BLAKE2s-128(key = cookie, message up to mac2), or zero without a fresh cookie
// A responder checks mac1 on everything and drops what fails. Under load
// (the device decides that) it also wants a valid mac2; a message without one
// is answered with a cookie reply: the cookie, BLAKE2s-128 keyed with a
// secret rotated every COOKIE_REFRESH_TIME over the sender's address and
// port, sealed with XChaCha20-Poly1305 under HASH("cookie--" ‖ responder's
// static public) with the message's mac1 as additional data. The initiator
// keeps the cookie for COOKIE_REFRESH_TIME - COOKIE_SECRET_LATENCY and puts
// mac2 on what it sends meanwhile.
//
// A source is given as bytes: the IP address in network order followed by
// the port in network order (6 bytes for IPv4, 18 for IPv6).
#pragma once

#include <mutex>
#include <optional>
#include <span>

#include "common/error.hpp"
#include "engine/constants.hpp"
#include "engine/crypto.hpp"
#include "engine/messages.hpp"

namespace wg {

// What the responder knows of a handshake message's macs.
enum class MacCheck {
  invalidMac1,  // drop it
  validMac1,    // process it unless under load; under load answer with a cookie reply
  validMac2,    // process it, also under load (subject to the rate limit)
};

// The receiving side, one per device (its own static key): checks the macs
// of every handshake message addressed to us, initiations and responses
// alike, and makes cookie replies. Thread-safe.
class CookieChecker {
 public:
  // Keys derived from our static public key; a device whose key changes
  // makes a new checker.
  explicit CookieChecker(const PublicKey& localStatic);

  // Checks the macs of a handshake message (initiation or response, whole,
  // as received) from `source` at `now`. mac2 is computed only when mac1 is
  // valid and mac2 is not zero.
  MacCheck check(std::span<const uint8_t> message, std::span<const uint8_t> source, TimePoint now);

  // The cookie reply to `message` (an initiation or response with a valid
  // mac1) from `source`: addressed to the message's sender index, with a
  // fresh random nonce. Fails when the message is not a handshake message or
  // randomness fails.
  Result<MessageCookieReply> createReply(std::span<const uint8_t> message, std::span<const uint8_t> source,
                                         TimePoint now);

 private:
  // The cookie for `source`, rotating the secret when it is older than
  // COOKIE_REFRESH_TIME. Caller holds mu_.
  bool cookieFor(std::span<const uint8_t> source, TimePoint now, Mac& cookie);

  Hash mac1Key_{};
  SymmetricKey cookieReplyKey_;
  std::mutex mu_;
  SymmetricKey secret_;
  std::optional<TimePoint> secretSet_;
  AeadContext aead_;
};

// The initiator's side, one per peer (the peer's static public key).
// Thread-safe.
class CookieGenerator {
 public:
  explicit CookieGenerator(const PublicKey& remoteStatic);

  // Writes mac1 and mac2 into a handshake message about to be sent (its
  // last 2 * MAC_SIZE bytes), and remembers mac1 for a cookie reply to it.
  // mac2 is zero unless a cookie received less than
  // COOKIE_REFRESH_TIME - COOKIE_SECRET_LATENCY before `now` is held.
  [[nodiscard]] bool addMacs(std::span<uint8_t> message, TimePoint now);

  // Takes the cookie from a reply to the last message addMacs handled (the
  // caller found this peer by the reply's receiver index). Fails when no
  // message was sent or the reply does not authenticate against its mac1.
  Error consumeReply(const MessageCookieReply& reply, TimePoint now);

 private:
  Hash mac1Key_{};
  SymmetricKey cookieReplyKey_;
  std::mutex mu_;
  std::optional<Mac> lastMac1_;
  Mac cookie_{};
  std::optional<TimePoint> cookieSet_;
  AeadContext aead_;
};

// mac1 of `message` for a receiver with mac1 key `mac1Key`
// (HASH("mac1----" ‖ static public)): over all but the message's last
// 2 * MAC_SIZE bytes.
[[nodiscard]] bool computeMac1(const Hash& mac1Key, std::span<const uint8_t> message, Mac& out);
// mac2 of `message` with `cookie`: over all but the last MAC_SIZE bytes.
[[nodiscard]] bool computeMac2(const Mac& cookie, std::span<const uint8_t> message, Mac& out);

}  // namespace wg
