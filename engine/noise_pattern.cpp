/*
 * Runs the handshake as chains of small token steps over one NoiseState, each folding its input
 * into the hash, the chaining key or both, with && stopping at the first failure. Both sides must
 * mix the same values in the same order, because the running hash is the associated data of every
 * AEAD. The calls go noiseInitialize, message 1, message 2, then noiseSplit on the final chaining
 * key. State changes in place, so a failed call can leave it partly advanced.
 */
#include "engine/noise_pattern.hpp"

#include <algorithm>
#include <cstring>

namespace wg {
namespace {

std::span<const uint8_t> textBytes(const char* text) {
  // strlen leaves out the terminating NUL, so the construction name is hashed as its 37
  // characters.
  return std::span(reinterpret_cast<const uint8_t*>(text), std::strlen(text));
}

// h = HASH(h ‖ data)
bool mixHash(NoiseState& state, std::span<const uint8_t> data) {
  return blake2s(state.hash.bytes(), {state.hash.bytes(), data});
}

// The "e" token of a psk pattern: the public ephemeral goes into h and ck.
bool mixEphemeral(NoiseState& state, const PublicKey& ephemeral) {
  return mixHash(state, ephemeral) && kdf1(state.chainingKey, state.chainingKey, ephemeral);
}

// A DH token: ck (and, when wanted, a fresh AEAD key) from KDF(ck, DH).
// `ownPublic` is privateKey's public key.
bool mixDh(NoiseState& state, const PrivateKey& privateKey, const PublicKey& ownPublic, const PublicKey& publicKey,
           SymmetricKey* key) {
  SymmetricKey dh;
  if (!sharedSecret(privateKey, ownPublic, publicKey, dh)) return false;
  // Without `key` only the chaining key advances; message 2 uses this for ee and se, whose effect
  // reaches its AEAD key through the psk step.
  return key ? kdf2(state.chainingKey, *key, state.chainingKey, dh.bytes())
             : kdf1(state.chainingKey, state.chainingKey, dh.bytes());
}

// The "psk" token: (ck, tau, key) = KDF3(ck, psk); h = HASH(h ‖ tau).
bool mixPresharedKey(NoiseState& state, const SymmetricKey& psk, SymmetricKey& key) {
  SymmetricKey tau;
  return kdf3(state.chainingKey, tau, key, state.chainingKey, psk.bytes()) && mixHash(state, tau.bytes());
}

// The tag covers the hash as it stood before this step, and the ciphertext with its tag is mixed
// in afterwards. `out` may be longer than what is written: for the static key in message 1 it is
// the whole remainder, of which only 32 + 16 = 48 bytes are hashed.
bool encryptAndHash(NoiseState& state, const SymmetricKey& key, std::span<const uint8_t> plaintext,
                    std::span<uint8_t> out) {
  AeadContext aead;
  return aead.seal(key, 0, state.hash.bytes(), plaintext, out.data()) &&
         mixHash(state, out.first(plaintext.size() + AEAD_TAG_SIZE));
}

bool decryptAndHash(NoiseState& state, const SymmetricKey& key, std::span<const uint8_t> sealed,
                    std::span<uint8_t> out) {
  AeadContext aead;
  // Mixes the sealed bytes, not the plaintext, to match what encryptAndHash mixed. When opening
  // fails the hash stays as it was.
  return aead.open(key, 0, state.hash.bytes(), sealed, out.data()) && mixHash(state, sealed);
}

// Sets the local ephemeral and writes its public key to out[0..32].
bool writeEphemeral(NoiseState& state, const PrivateKey& ephemeral, std::span<uint8_t> out) {
  // Kept in the state because the initiator needs this private key again in noiseReadMessage2.
  state.localEphemeral = ephemeral;
  if (!publicKeyOf(ephemeral, state.localEphemeralPublic)) return false;
  std::copy(state.localEphemeralPublic.begin(), state.localEphemeralPublic.end(), out.begin());
  return mixEphemeral(state, state.localEphemeralPublic);
}

bool readEphemeral(NoiseState& state, std::span<const uint8_t> in) {
  // Takes only the leading 32 bytes; callers pass the whole message and have already fixed or
  // checked its length.
  std::copy_n(in.begin(), KEY_SIZE, state.remoteEphemeral.begin());
  return mixEphemeral(state, state.remoteEphemeral);
}

}  // namespace

Result<StaticIdentity> StaticIdentity::fromPrivateKey(const PrivateKey& privateKey) {
  StaticIdentity identity;
  identity.privateKey = privateKey;
  // Clamped before the public key is derived, so both stored halves belong to the same scalar.
  clampPrivateKey(identity.privateKey);
  if (!publicKeyOf(identity.privateKey, identity.publicKey)) return Error("cannot compute the public key");
  return identity;
}

Error noiseInitialize(NoiseState& state, std::span<const uint8_t> prologue, const PublicKey& responderStatic) {
  if (!blake2s(state.chainingKey.bytes(), {textBytes(NOISE_CONSTRUCTION)})) return Error("hash failed");
  // Copied before the prologue is mixed, so the prologue affects h but not ck: differing prologues
  // show up as a failed tag.
  state.hash = state.chainingKey;
  if (!mixHash(state, prologue) || !mixHash(state, responderStatic)) return Error("hash failed");
  return Error();
}

Error noiseWriteMessage1(NoiseState& state, const StaticIdentity& initiator, const PublicKey& responderStatic,
                         const PrivateKey& ephemeral, std::span<const uint8_t> payload, std::span<uint8_t> out) {
  // The exact size keeps the fixed offsets below in range: a 12-byte payload needs 32 + 48 + 28 =
  // 108 bytes.
  if (out.size() != noiseMessage1Size(payload.size())) return Error("wrong message size");
  state.remoteStatic = responderStatic;
  SymmetricKey key;
  // Tokens e, es, s, ss in order. The second mixDh replaces `key`, so each key seals once under
  // nonce 0; the sealed parts start at bytes 32 and 80.
  if (!writeEphemeral(state, ephemeral, out.first(KEY_SIZE)) ||
      !mixDh(state, ephemeral, state.localEphemeralPublic, responderStatic, &key) ||
      !encryptAndHash(state, key, initiator.publicKey, out.subspan(KEY_SIZE)) ||
      !mixDh(state, initiator.privateKey, initiator.publicKey, responderStatic, &key) ||
      !encryptAndHash(state, key, payload, out.subspan(2 * KEY_SIZE + AEAD_TAG_SIZE)))
    return Error("cannot create handshake message");
  return Error();
}

Error noiseReadMessage1Static(NoiseState& state, const StaticIdentity& responder,
                              std::span<const uint8_t, KEY_SIZE + KEY_SIZE + AEAD_TAG_SIZE> in) {
  SymmetricKey key;
  if (!readEphemeral(state, in) ||
      !mixDh(state, responder.privateKey, responder.publicKey, state.remoteEphemeral, &key))
    return Error("invalid ephemeral key");
  // Opening writes remoteStatic, which the ss step in noiseReadMessage1Payload then uses, so that
  // call must follow on the same state.
  if (!decryptAndHash(state, key, in.subspan(KEY_SIZE), state.remoteStatic))
    return Error("static key does not authenticate");
  return Error();
}

Error noiseReadMessage1Payload(NoiseState& state, const StaticIdentity& responder,
                               std::span<const uint8_t> sealedPayload, std::span<uint8_t> payload) {
  // The first test keeps the unsigned subtraction in the second from wrapping.
  if (sealedPayload.size() < AEAD_TAG_SIZE || payload.size() != sealedPayload.size() - AEAD_TAG_SIZE)
    return Error("wrong message size");
  SymmetricKey key;
  if (!mixDh(state, responder.privateKey, responder.publicKey, state.remoteStatic, &key))
    return Error("invalid static key");
  if (!decryptAndHash(state, key, sealedPayload, payload)) return Error("payload does not authenticate");
  return Error();
}

Error noiseWriteMessage2(NoiseState& state, const PrivateKey& ephemeral, const SymmetricKey& psk,
                         std::span<const uint8_t> payload, std::span<uint8_t> out) {
  if (out.size() != noiseMessage2Size(payload.size())) return Error("wrong message size");
  SymmetricKey key;
  // Needs remoteEphemeral and remoteStatic as left by reading message 1. The only AEAD key comes
  // from the psk step, after both DH results are in ck.
  if (!writeEphemeral(state, ephemeral, out.first(KEY_SIZE)) ||
      !mixDh(state, ephemeral, state.localEphemeralPublic, state.remoteEphemeral, nullptr) ||
      !mixDh(state, ephemeral, state.localEphemeralPublic, state.remoteStatic, nullptr) ||
      !mixPresharedKey(state, psk, key) ||
      !encryptAndHash(state, key, payload, out.subspan(KEY_SIZE)))
    return Error("cannot create handshake message");
  return Error();
}

Error noiseReadMessage2(NoiseState& state, const StaticIdentity& initiator, const SymmetricKey& psk,
                        std::span<const uint8_t> in, std::span<uint8_t> payload) {
  if (in.size() < noiseMessage2Size(0) || payload.size() != in.size() - noiseMessage2Size(0))
    return Error("wrong message size");
  SymmetricKey key;
  // The same DH results as the writer's, computed from the opposite halves: our ephemeral, then
  // our static key, each with the responder's ephemeral.
  if (!readEphemeral(state, in) ||
      !mixDh(state, state.localEphemeral, state.localEphemeralPublic, state.remoteEphemeral, nullptr) ||
      !mixDh(state, initiator.privateKey, initiator.publicKey, state.remoteEphemeral, nullptr) ||
      !mixPresharedKey(state, psk, key))
    return Error("invalid ephemeral key");
  // A differing psk surfaces here, since it changes both the key and the hash.
  if (!decryptAndHash(state, key, in.subspan(KEY_SIZE), payload)) return Error("message does not authenticate");
  return Error();
}

Error noiseSplit(const NoiseState& state, SymmetricKey& initiatorToResponder, SymmetricKey& responderToInitiator) {
  // Outputs are named by direction, not by role, so both sides pass them in the same order and get
  // equal keys.
  if (!kdf2(initiatorToResponder, responderToInitiator, state.chainingKey, {})) return Error("key derivation failed");
  return Error();
}

}  // namespace wg
