// The Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s pattern on its own, without
// WireGuard's framing (indices, macs) or its choice of prologue and payloads:
//
//   <- s
//   ...
//   -> e, es, s, ss        (message 1)
//   <- e, ee, se, psk      (message 2)
//
// WireGuard calls these with its identifier string as the prologue, a TAI64N
// timestamp as message 1's payload and an empty message 2 payload; the
// published cacophony vector calls them with its own. Because the pattern
// has a psk, every "e" is also mixed into the chaining key. Each AEAD key is
// used once, so every nonce is zero.
#pragma once

#include <cstdint>
#include <span>

#include "common/error.hpp"
#include "engine/crypto.hpp"

namespace wg {

inline constexpr char NOISE_CONSTRUCTION[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";

// A static key pair: the local side's long-term identity. publicKey must be
// privateKey's public key; fromPrivateKey makes it so.
struct StaticIdentity {
  PrivateKey privateKey;
  PublicKey publicKey{};

  // The identity of `privateKey` (clamped); fails when OpenSSL cannot
  // compute its public key.
  static Result<StaticIdentity> fromPrivateKey(const PrivateKey& privateKey);
};

// The pattern's running state: Noise's chaining key ck and hash h, the local
// ephemeral key and what is learned of the other side. Wiped when dropped.
struct NoiseState {
  SymmetricKey chainingKey;
  SymmetricKey hash;
  PrivateKey localEphemeral;
  PublicKey localEphemeralPublic{};
  PublicKey remoteEphemeral{};
  PublicKey remoteStatic{};  // the other side's static key, once written or read
};

// Sizes of the pattern's message bodies for a payload of n bytes.
constexpr std::size_t noiseMessage1Size(std::size_t n) {
  return KEY_SIZE + KEY_SIZE + AEAD_TAG_SIZE + n + AEAD_TAG_SIZE;
}
constexpr std::size_t noiseMessage2Size(std::size_t n) { return KEY_SIZE + n + AEAD_TAG_SIZE; }

// ck = h = HASH(construction); h = HASH(h ‖ prologue); h = HASH(h ‖ responderStatic).
[[nodiscard]] Error noiseInitialize(NoiseState& state, std::span<const uint8_t> prologue,
                                    const PublicKey& responderStatic);

// The initiator writes message 1 to `responderStatic` with ephemeral
// private key `ephemeral`: out = e.pub ‖ AEAD(s.pub) ‖ AEAD(payload), of
// noiseMessage1Size(payload.size()) bytes.
[[nodiscard]] Error noiseWriteMessage1(NoiseState& state, const StaticIdentity& initiator,
                                       const PublicKey& responderStatic, const PrivateKey& ephemeral,
                                       std::span<const uint8_t> payload, std::span<uint8_t> out);

// The responder reads message 1 in two steps, so that it can find the sender
// between them. First e, es, s over the leading 80 bytes: on success the
// initiator's static public key is in state.remoteStatic.
[[nodiscard]] Error noiseReadMessage1Static(NoiseState& state, const StaticIdentity& responder,
                                            std::span<const uint8_t, KEY_SIZE + KEY_SIZE + AEAD_TAG_SIZE> in);
// Then ss and the payload: `sealedPayload` is the rest of message 1;
// writes sealedPayload.size() - AEAD_TAG_SIZE bytes to `payload`.
[[nodiscard]] Error noiseReadMessage1Payload(NoiseState& state, const StaticIdentity& responder,
                                             std::span<const uint8_t> sealedPayload, std::span<uint8_t> payload);

// The responder writes message 2: out = e.pub ‖ AEAD(payload), of
// noiseMessage2Size(payload.size()) bytes. `psk` is all zeros when the
// peers share none.
[[nodiscard]] Error noiseWriteMessage2(NoiseState& state, const PrivateKey& ephemeral, const SymmetricKey& psk,
                                       std::span<const uint8_t> payload, std::span<uint8_t> out);
// The initiator reads message 2; writes in.size() - 48 bytes to `payload`.
[[nodiscard]] Error noiseReadMessage2(NoiseState& state, const StaticIdentity& initiator, const SymmetricKey& psk,
                                      std::span<const uint8_t> in, std::span<uint8_t> payload);

// Noise's Split(): the initiator's sending key (the responder's receiving
// key) and the responder's sending key, from KDF2(ck, empty).
[[nodiscard]] Error noiseSplit(const NoiseState& state, SymmetricKey& initiatorToResponder,
                               SymmetricKey& responderToInitiator);

}  // namespace wg
