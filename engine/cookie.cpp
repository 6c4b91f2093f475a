/*
 * Writes and checks the two macs that end a handshake message, and carries the cookie that keys
 * the second. On the receiving side check() and createReply() both get the cookie from
 * cookieFor(), so a cookie sealed into a reply is the one check() later recomputes for that
 * source, until the secret rotates. On the sending side addMacs() remembers the mac1 it wrote,
 * consumeReply() needs that mac1 to open the reply, and later addMacs() calls key mac2 with the
 * stored cookie. In both classes mu_ guards the state that changes between calls.
 */
#include "engine/cookie.hpp"

#include <algorithm>
#include <cstring>

namespace wg {
namespace {

constexpr char kMac1Label[] = "mac1----";
constexpr char kCookieLabel[] = "cookie--";

// HASH(label ‖ key): the mac1 key and the cookie-reply key of a static key.
// Zero when hashing fails, which then makes every mac check fail.
Hash labelledKey(const char* label, const PublicKey& key) {
  Hash out{};
  if (!blake2s(out, {std::span(reinterpret_cast<const uint8_t*>(label), std::strlen(label)), key})) out.fill(0);
  return out;
}

// A Hash does not wipe itself, so it is cleansed by hand once its bytes are in a SymmetricKey,
// which does.
SymmetricKey labelledSecret(const char* label, const PublicKey& key) {
  Hash hash = labelledKey(label, key);
  SymmetricKey out(hash);
  OPENSSL_cleanse(hash.data(), hash.size());
  return out;
}

// True for an initiation or a response: the messages that carry macs and a
// sender index at bytes 4-7.
bool isHandshakeMessage(std::span<const uint8_t> message) {
  uint8_t type = messageType(message);
  // The size must match the type exactly. check() and createReply() rely on this before they read
  // the mac fields or the sender index.
  return (type == MESSAGE_INITIATION && message.size() == MESSAGE_INITIATION_SIZE) ||
         (type == MESSAGE_RESPONSE && message.size() == MESSAGE_RESPONSE_SIZE);
}

// Needs at least 2 * MAC_SIZE bytes, or the subtraction wraps. With 16-byte macs, a 100-byte
// message has mac1 at bytes 68-83 and mac2 at 84-99.
std::span<const uint8_t> mac1Field(std::span<const uint8_t> message) {
  return message.subspan(message.size() - 2 * MAC_SIZE, MAC_SIZE);
}
std::span<const uint8_t> mac2Field(std::span<const uint8_t> message) { return message.last(MAC_SIZE); }

}  // namespace

bool computeMac1(const Hash& mac1Key, std::span<const uint8_t> message, Mac& out) {
  return message.size() >= 2 * MAC_SIZE && keyedBlake2s(out, mac1Key, message.first(message.size() - 2 * MAC_SIZE));
}

// The input includes mac1, so mac1 must already be in place when this runs.
bool computeMac2(const Mac& cookie, std::span<const uint8_t> message, Mac& out) {
  return message.size() >= 2 * MAC_SIZE && keyedBlake2s(out, cookie, message.first(message.size() - MAC_SIZE));
}

CookieChecker::CookieChecker(const PublicKey& localStatic)
    : mac1Key_(labelledKey(kMac1Label, localStatic)), cookieReplyKey_(labelledSecret(kCookieLabel, localStatic)) {}

bool CookieChecker::cookieFor(std::span<const uint8_t> source, TimePoint now, Mac& cookie) {
  // Rotation happens on demand, and cookies made from the old secret stop matching at once.
  // secretSet_ moves only after new random bytes arrive, so after a failure the next call tries
  // again.
  if (!secretSet_ || now - *secretSet_ >= COOKIE_REFRESH_TIME) {
    if (!randomBytes(secret_.bytes())) return false;
    secretSet_ = now;
  }
  return keyedBlake2s(cookie, secret_.bytes(), source);
}

MacCheck CookieChecker::check(std::span<const uint8_t> message, std::span<const uint8_t> source, TimePoint now) {
  Mac expected;
  if (!isHandshakeMessage(message) || !computeMac1(mac1Key_, message, expected) ||
      !constantTimeEqual(expected.data(), mac1Field(message).data(), MAC_SIZE))
    return MacCheck::invalidMac1;
  auto mac2 = mac2Field(message);
  // A zero mac2 means the sender holds no cookie, so this returns without taking the lock.
  if (std::all_of(mac2.begin(), mac2.end(), [](uint8_t b) { return b == 0; })) return MacCheck::validMac1;
  Mac cookie;
  {
    std::lock_guard lock(mu_);
    // Without randomness no cookie can be checked, but mac1 was right, so the message is not
    // dropped as invalid.
    if (!cookieFor(source, now, cookie)) return MacCheck::validMac1;
  }
  if (!computeMac2(cookie, message, expected) || !constantTimeEqual(expected.data(), mac2.data(), MAC_SIZE))
    return MacCheck::validMac1;
  return MacCheck::validMac2;
}

Result<MessageCookieReply> CookieChecker::createReply(std::span<const uint8_t> message,
                                                      std::span<const uint8_t> source, TimePoint now) {
  if (!isHandshakeMessage(message)) return Error("cookie reply: not a handshake message");
  MessageCookieReply reply;
  std::copy_n(message.begin() + 4, 4, reply.receiver.begin());  // the message's sender index
  if (!randomBytes(reply.nonce)) return Error("cookie reply: no randomness");
  // Covers aead_ as well as the secret, since an AeadContext serves one thread at a time.
  std::lock_guard lock(mu_);
  Mac cookie;
  if (!cookieFor(source, now, cookie) ||
      !aead_.xseal(cookieReplyKey_, reply.nonce, mac1Field(message), cookie, reply.encryptedCookie.data()))
    return Error("cookie reply: cannot seal the cookie");
  return reply;
}

CookieGenerator::CookieGenerator(const PublicKey& remoteStatic)
    : mac1Key_(labelledKey(kMac1Label, remoteStatic)), cookieReplyKey_(labelledSecret(kCookieLabel, remoteStatic)) {}

bool CookieGenerator::addMacs(std::span<uint8_t> message, TimePoint now) {
  Mac mac1;
  // Also rejects a message too short for both macs, which keeps the pointers below inside it.
  if (!computeMac1(mac1Key_, message, mac1)) return false;
  uint8_t* mac1Out = message.data() + message.size() - 2 * MAC_SIZE;
  uint8_t* mac2Out = mac1Out + MAC_SIZE;
  std::copy(mac1.begin(), mac1.end(), mac1Out);
  std::lock_guard lock(mu_);
  lastMac1_ = mac1;
  Mac mac2{};
  // A missing or aged cookie skips the computation and leaves mac2 zero, which is still a success.
  // Only a failed computation for a fresh cookie returns false.
  if (cookieSet_ && now - *cookieSet_ < COOKIE_REFRESH_TIME - COOKIE_SECRET_LATENCY &&
      !computeMac2(cookie_, message, mac2))
    return false;
  std::copy(mac2.begin(), mac2.end(), mac2Out);
  return true;
}

Error CookieGenerator::consumeReply(const MessageCookieReply& reply, TimePoint now) {
  std::lock_guard lock(mu_);
  if (!lastMac1_) return Error("cookie reply: no handshake message of ours is waiting for one");
  Mac cookie;
  // Opens into a local, so a reply that fails leaves the held cookie and lastMac1_ as they were,
  // and a genuine reply can still follow.
  if (!aead_.xopen(cookieReplyKey_, reply.nonce, *lastMac1_, reply.encryptedCookie, cookie.data()))
    return Error("cookie reply: does not authenticate");
  cookie_ = cookie;
  cookieSet_ = now;
  // One reply per message sent: a replayed reply must not refresh the cookie.
  lastMac1_.reset();
  return Error();
}

}  // namespace wg
