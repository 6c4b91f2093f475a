// Arbitrary bytes as a received handshake message, handled the way a device
// handles one: macs checked, then an initiation opened and accepted by a
// responder, a response consumed by an initiator with an initiation in
// flight, or a cookie reply consumed. Transport messages go to a keypair's
// open. Keys are fixed; every input starts from fresh handshake state, so a
// crash reproduces from its file alone. Nothing may crash, leak or read out
// of bounds.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/cookie.hpp"
#include "engine/keypair.hpp"
#include "engine/noise.hpp"

namespace {

wg::PrivateKey keyOf(uint8_t fill) {
  std::array<uint8_t, wg::KEY_SIZE> bytes;
  bytes.fill(fill);
  return wg::PrivateKey(bytes);
}

// Identities never change, so they are computed once.
const wg::StaticIdentity& initiatorIdentity() {
  static const wg::StaticIdentity identity = *wg::StaticIdentity::fromPrivateKey(keyOf(0x11));
  return identity;
}

const wg::StaticIdentity& responderIdentity() {
  static const wg::StaticIdentity identity = *wg::StaticIdentity::fromPrivateKey(keyOf(0x22));
  return identity;
}

// The state one input may change.
struct Peers {
  const wg::StaticIdentity& initiator = initiatorIdentity();
  const wg::StaticIdentity& responder = responderIdentity();
  wg::Handshake initiatorSide{responder.publicKey};
  wg::CookieGenerator initiatorCookies{responder.publicKey};
  wg::CookieChecker responderCookies{responder.publicKey};
  wg::Keypair keypair{keyOf(0x33), keyOf(0x44), 1, 2, true, wg::TimePoint()};
  wg::AeadContext aead;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Peers peers;
  const wg::TimePoint now = wg::TimePoint(std::chrono::seconds(size));
  const uint8_t source[6] = {127, 0, 0, 1, 0x12, 0x34};
  std::span<const uint8_t> bytes(data, size);

  auto initiation = peers.initiatorSide.createInitiation(peers.initiator, 1, wg::tai64n({}));
  if (initiation.ok()) (void)peers.initiatorCookies.addMacs(initiation->asBytes(), now);

  switch (wg::messageType(bytes)) {
    case wg::MESSAGE_INITIATION:
    case wg::MESSAGE_RESPONSE:
      if (peers.responderCookies.check(bytes, source, now) == wg::MacCheck::validMac1)
        (void)peers.responderCookies.createReply(bytes, source, now);
      if (auto initiation = wg::MessageInitiation::fromBytes(bytes)) {
        auto opened = wg::openInitiation(peers.responder, *initiation);
        if (opened.ok()) {
          wg::Handshake responderSide(opened->initiatorStatic);
          if (!responderSide.acceptInitiation(peers.responder, *opened, now))
            (void)responderSide.createResponse(2, now);
        }
      }
      if (auto response = wg::MessageResponse::fromBytes(bytes))
        (void)peers.initiatorSide.consumeResponse(peers.initiator, *response, now);
      break;
    case wg::MESSAGE_COOKIE_REPLY:
      if (auto reply = wg::MessageCookieReply::fromBytes(bytes)) (void)peers.initiatorCookies.consumeReply(*reply, now);
      break;
    case wg::MESSAGE_TRANSPORT: {
      std::vector<uint8_t> copy(bytes.begin(), bytes.end());
      (void)wg::openTransport(peers.aead, peers.keypair, copy);
      break;
    }
    default:
      break;
  }
  return 0;
}
