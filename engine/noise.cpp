/*
 * Runs both sides of the handshake and turns a finished exchange into a Keypair. openInitiation()
 * works without a Handshake, because the peer is not known until the static key is decrypted.
 * Within a Handshake, stage_ says which message is expected next, and state_ and the two indices
 * belong to that single exchange, all under mu_. Both sides end in deriveKeypair(), after which
 * the exchange is cleared so that its state serves only one keypair.
 */
#include "engine/noise.hpp"

#include <cstring>

namespace wg {
namespace {

std::span<const uint8_t> identifierBytes() {
  // strlen leaves out the terminating zero, which is not part of the prologue.
  return std::span(reinterpret_cast<const uint8_t*>(WIREGUARD_IDENTIFIER), std::strlen(WIREGUARD_IDENTIFIER));
}

// The Noise body of an initiation: ephemeral, encrypted static and
// encrypted timestamp, which are contiguous (bytes 8 to 116).
constexpr std::size_t kInitiationBodyOffset = 8;
constexpr std::size_t kInitiationBodySize = noiseMessage1Size(TIMESTAMP_SIZE);
// The Noise body of a response: ephemeral and encrypted nothing (12 to 60).
constexpr std::size_t kResponseBodyOffset = 12;
constexpr std::size_t kResponseBodySize = noiseMessage2Size(0);
// The message functions write and read the body as one span, so the struct's fields must lie
// exactly where the pattern puts them: 8 + 108 = 116 here, and 12 + 48 = 60 for the response.
static_assert(offsetof(MessageInitiation, ephemeral) == kInitiationBodyOffset &&
              offsetof(MessageInitiation, mac1) == kInitiationBodyOffset + kInitiationBodySize);
static_assert(offsetof(MessageResponse, ephemeral) == kResponseBodyOffset &&
              offsetof(MessageResponse, mac1) == kResponseBodyOffset + kResponseBodySize);

}  // namespace

Result<OpenedInitiation> openInitiation(const StaticIdentity& identity, const MessageInitiation& message) {
  OpenedInitiation opened;
  // Takes only the ephemeral and encrypted static, 32 + 48 = 80 bytes. The encrypted timestamp is
  // carried along for acceptInitiation().
  auto body = message.asBytes().subspan<kInitiationBodyOffset, 2 * KEY_SIZE + AEAD_TAG_SIZE>();
  // Both sides start from the responder's static key: our own here, remoteStatic_ in
  // createInitiation().
  if (Error err = noiseInitialize(opened.state, identifierBytes(), identity.publicKey)) return err;
  if (Error err = noiseReadMessage1Static(opened.state, identity, body)) return Error::wrap("initiation", err);
  opened.initiatorStatic = opened.state.remoteStatic;
  opened.senderIndex = loadLe32(message.sender.data());
  opened.encryptedTimestamp = message.encryptedTimestamp;
  return opened;
}

Handshake::Handshake(const PublicKey& remoteStatic) : remoteStatic_(remoteStatic) {}

void Handshake::setPresharedKey(const SymmetricKey& psk) {
  std::lock_guard lock(mu_);
  // The key is read when a response is created or consumed, so a change also affects an exchange
  // already in flight.
  presharedKey_ = psk;
}

Result<MessageInitiation> Handshake::createInitiation(const StaticIdentity& identity, uint32_t localIndex,
                                                      const Tai64n& timestamp) {
  std::lock_guard lock(mu_);
  // Clearing first means that a failure below leaves no exchange in flight, not even the previous
  // one.
  clearLocked();
  MessageInitiation message;
  storeLe32(message.sender.data(), localIndex);
  PrivateKey ephemeral;
  if (!generatePrivateKey(ephemeral)) return Error("initiation: no randomness");
  auto body = message.asBytes().subspan<kInitiationBodyOffset, kInitiationBodySize>();
  Error err = noiseInitialize(state_, identifierBytes(), remoteStatic_);
  if (!err) err = noiseWriteMessage1(state_, identity, remoteStatic_, ephemeral, timestamp, body);
  if (err) {
    clearLocked();
    return Error::wrap("initiation", err);
  }
  // Set only once the message is written, so consumeResponse() never meets a half-built state.
  stage_ = Stage::initiationCreated;
  localIndex_ = localIndex;
  return message;
}

Result<std::shared_ptr<Keypair>> Handshake::consumeResponse(const StaticIdentity& identity,
                                                            const MessageResponse& message, TimePoint now) {
  std::lock_guard lock(mu_);
  if (stage_ != Stage::initiationCreated || loadLe32(message.receiver.data()) != localIndex_)
    return Error("response: no initiation of ours is waiting for it");
  // Work on a copy: a forged response must not spoil the exchange in flight.
  NoiseState state = state_;
  auto body = message.asBytes().subspan<kResponseBodyOffset, kResponseBodySize>();
  if (Error err = noiseReadMessage2(state, identity, presharedKey_, body, {})) return Error::wrap("response", err);
  // deriveKeypair() reads state_ and both indices from the members, so they are stored before it
  // runs and cleared after. A second copy of the same response then finds no initiation waiting.
  state_ = state;
  remoteIndex_ = loadLe32(message.sender.data());
  auto keypair = deriveKeypair(true, now);
  clearLocked();
  return keypair;
}

// All checks work on a copy and come before the first write to a member, so a refused initiation
// leaves an exchange in flight untouched.
Error Handshake::acceptInitiation(const StaticIdentity& identity, const OpenedInitiation& opened, TimePoint now) {
  std::lock_guard lock(mu_);
  if (opened.initiatorStatic != remoteStatic_) return Error("initiation: from another peer");
  NoiseState state = opened.state;
  Tai64n timestamp;
  // Decryption also authenticates the timestamp, so it must succeed before the value is compared
  // or remembered.
  if (Error err = noiseReadMessage1Payload(state, identity, opened.encryptedTimestamp, timestamp))
    return Error::wrap("initiation", err);
  if (lastTimestamp_ && !tai64nAfter(timestamp, *lastTimestamp_)) return Error("initiation: replayed timestamp");
  if (lastInitiationAccepted_ && now - *lastInitiationAccepted_ < HANDSHAKE_INITIATION_RATE)
    return Error("initiation: too soon after the last one");
  // Must precede the assignments, since it resets state_, stage_ and remoteIndex_.
  clearLocked();
  state_ = state;
  stage_ = Stage::initiationConsumed;
  remoteIndex_ = opened.senderIndex;
  lastTimestamp_ = timestamp;
  lastInitiationAccepted_ = now;
  return Error();
}

Result<Handshake::Response> Handshake::createResponse(uint32_t localIndex, TimePoint now) {
  std::lock_guard lock(mu_);
  if (stage_ != Stage::initiationConsumed) return Error("response: no accepted initiation");
  Response response;
  storeLe32(response.message.sender.data(), localIndex);
  storeLe32(response.message.receiver.data(), remoteIndex_);
  PrivateKey ephemeral;
  // Returning here keeps the accepted initiation, so the call can be repeated. A failed write
  // below clears it instead, as state_ may already have advanced.
  if (!generatePrivateKey(ephemeral)) return Error("response: no randomness");
  auto body = response.message.asBytes().subspan<kResponseBodyOffset, kResponseBodySize>();
  if (Error err = noiseWriteMessage2(state_, ephemeral, presharedKey_, {}, body)) {
    clearLocked();
    return Error::wrap("response", err);
  }
  localIndex_ = localIndex;
  auto keypair = deriveKeypair(false, now);
  clearLocked();
  if (!keypair.ok()) return keypair.error();
  response.keypair = std::move(*keypair);
  return response;
}

std::optional<uint32_t> Handshake::pendingLocalIndex() const {
  std::lock_guard lock(mu_);
  // An accepted initiation has no local index until createResponse() is given one, so only the
  // initiator's stage reports an index.
  if (stage_ != Stage::initiationCreated) return std::nullopt;
  return localIndex_;
}

void Handshake::clear() {
  std::lock_guard lock(mu_);
  clearLocked();
}

// Call with mu_ held and state_ and both indices set. noiseSplit() yields the keys by direction,
// and the role picks between them: the initiator's sending key is the responder's receiving key.
Result<std::shared_ptr<Keypair>> Handshake::deriveKeypair(bool isInitiator, TimePoint now) {
  SymmetricKey initiatorToResponder;
  SymmetricKey responderToInitiator;
  if (Error err = noiseSplit(state_, initiatorToResponder, responderToInitiator)) return err;
  const SymmetricKey& sending = isInitiator ? initiatorToResponder : responderToInitiator;
  const SymmetricKey& receiving = isInitiator ? responderToInitiator : initiatorToResponder;
  return std::make_shared<Keypair>(sending, receiving, localIndex_, remoteIndex_, isInitiator, now);
}

// Call with mu_ held. lastTimestamp_ and lastInitiationAccepted_ stay, otherwise an old initiation
// could be accepted again after a clear.
void Handshake::clearLocked() {
  stage_ = Stage::none;
  state_ = NoiseState();
  localIndex_ = 0;
  remoteIndex_ = 0;
}

}  // namespace wg
