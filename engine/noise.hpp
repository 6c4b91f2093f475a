// WireGuard's handshake: the Noise_IKpsk2 pattern (noise_pattern.hpp) in
// WireGuard's messages (messages.hpp), with the identifier as prologue, a
// TAI64N timestamp as the initiation's payload and an empty response.
//
// One Handshake per peer holds the exchange in flight. The responder's side
// runs in two steps because it learns who is calling only by decrypting:
//
//   openInitiation(identity, message)    -> OpenedInitiation (has the peer's key)
//   device finds the peer by opened.initiatorStatic
//   peer.handshake.acceptInitiation(identity, opened, now)
//   peer.handshake.createResponse(localIndex, now)          -> message + keypair
//
// and the initiator's:
//
//   peer.handshake.createInitiation(identity, localIndex, timestamp) -> message
//   device finds the peer by the response's receiver index
//   peer.handshake.consumeResponse(identity, message, now) -> keypair
//
// Messages come out with mac1 and mac2 zero; the cookie module fills them in
// before sending and checks them on arrival, before anything here runs.
// Indices are chosen by the caller (index_table.hpp). Times are passed in.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "common/error.hpp"
#include "engine/crypto.hpp"
#include "engine/keypair.hpp"
#include "engine/messages.hpp"
#include "engine/noise_pattern.hpp"
#include "engine/tai64n.hpp"

namespace wg {

inline constexpr char WIREGUARD_IDENTIFIER[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";

// An initiation whose sender the responder has authenticated but not yet
// matched to a peer. Holds handshake secrets: drop it when done.
struct OpenedInitiation {
  PublicKey initiatorStatic{};  // look the peer up by this key
  uint32_t senderIndex = 0;
  NoiseState state;
  std::array<uint8_t, TIMESTAMP_SIZE + AEAD_TAG_SIZE> encryptedTimestamp{};
};

// Opens an initiation addressed to `identity`: checks the ephemeral and the
// encrypted static key. Fails for a message not sent to this identity or
// altered on the way. The timestamp is checked by acceptInitiation.
Result<OpenedInitiation> openInitiation(const StaticIdentity& identity, const MessageInitiation& message);

class Handshake {
 public:
  // The handshake with the peer whose static public key is `remoteStatic`.
  explicit Handshake(const PublicKey& remoteStatic);
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;

  const PublicKey& remoteStatic() const { return remoteStatic_; }
  // Sets the preshared key; all zeros (the default) means none.
  void setPresharedKey(const SymmetricKey& psk);

  // ---- initiator ----

  // Starts a new exchange (abandoning any in flight: free the index
  // pendingLocalIndex() gave, if any) and returns the
  // initiation, with sender `localIndex` and payload `timestamp` (usually
  // tai64n(system_clock::now())). Fails when the identity cannot talk to
  // this peer (a DH result of zero) or randomness fails.
  Result<MessageInitiation> createInitiation(const StaticIdentity& identity, uint32_t localIndex,
                                             const Tai64n& timestamp);
  // Consumes the response to our initiation and derives the keypair (we are
  // the initiator; local index = our initiation's sender index). Fails, and
  // keeps the initiation in flight, when no initiation is in flight, the
  // receiver index is not ours, or the message does not authenticate.
  Result<std::shared_ptr<Keypair>> consumeResponse(const StaticIdentity& identity, const MessageResponse& message,
                                                   TimePoint now);

  // ---- responder ----

  // Accepts an opened initiation from this peer: checks that it is from this
  // peer, decrypts the timestamp, and refuses it when the timestamp is not
  // strictly newer than the last accepted one, or when the last accepted
  // initiation came less than HANDSHAKE_INITIATION_RATE before `now`. On
  // success the exchange waits for createResponse (an initiation of ours in
  // flight is abandoned, as by createInitiation); on failure nothing changes.
  Error acceptInitiation(const StaticIdentity& identity, const OpenedInitiation& opened, TimePoint now);
  struct Response {
    MessageResponse message;
    std::shared_ptr<Keypair> keypair;  // install as `next` (KeypairSlots::install)
  };
  // Answers the accepted initiation, with sender `localIndex`, and derives
  // the keypair. Fails when no accepted initiation is waiting.
  Result<Response> createResponse(uint32_t localIndex, TimePoint now);

  // ---- both ----

  // The local index of the exchange in flight (initiation sent), if any.
  std::optional<uint32_t> pendingLocalIndex() const;
  // Abandons the exchange in flight and wipes its secrets. The timestamp and
  // flood records of accepted initiations are kept.
  void clear();

 private:
  enum class Stage { none, initiationCreated, initiationConsumed };
  Result<std::shared_ptr<Keypair>> deriveKeypair(bool isInitiator, TimePoint now);
  void clearLocked();

  mutable std::mutex mu_;
  const PublicKey remoteStatic_;
  SymmetricKey presharedKey_;
  Stage stage_ = Stage::none;
  NoiseState state_;
  uint32_t localIndex_ = 0;
  uint32_t remoteIndex_ = 0;
  std::optional<Tai64n> lastTimestamp_;
  std::optional<TimePoint> lastInitiationAccepted_;
};

}  // namespace wg
