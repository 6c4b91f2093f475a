// Transport keypairs and their use on data messages.
//
// A keypair is what one completed handshake leaves: a sending and a
// receiving key, the two session indices, who initiated, and when. A peer
// keeps up to three: `current` (used for sending), `previous` (still
// accepted while packets under it drain) and `next` (a responder's new
// keypair, which it may not send with until the initiator has proved it has
// it by sending the first data message under it).
//
// Transport messages are built and opened in place in caller-owned buffers;
// nothing here allocates per packet. The replay check is the caller's: open
// a message, then check its counter with the keypair's replay filter, and
// only then treat the packet as received (decrypt-then-check, so a forged
// counter never moves the window).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "engine/constants.hpp"
#include "engine/crypto.hpp"
#include "engine/messages.hpp"

namespace wg {

class Keypair {
 public:
  Keypair(const SymmetricKey& sendingKey, const SymmetricKey& receivingKey, uint32_t localIndex,
          uint32_t remoteIndex, bool isInitiator, TimePoint created);
  // Wipes the keys, and every copy the data paths' contexts keep
  // (forgetSessionKeys in session_aead.hpp).
  ~Keypair();
  Keypair(const Keypair&) = delete;
  Keypair& operator=(const Keypair&) = delete;

  const SymmetricKey& sendingKey() const { return sendingKey_; }
  const SymmetricKey& receivingKey() const { return receivingKey_; }
  // Our index: the receiver field of data messages sent to us under it.
  uint32_t localIndex() const { return localIndex_; }
  // The peer's index: the receiver field of what we send under it.
  uint32_t remoteIndex() const { return remoteIndex_; }
  bool isInitiator() const { return isInitiator_; }
  TimePoint created() const { return created_; }

  // Reserves the next sending counter, from 0 upwards; nothing once
  // REJECT_AFTER_MESSAGES counters are used. Thread-safe: concurrent callers
  // get distinct counters.
  std::optional<uint64_t> nextSendCounter();
  // How many counters have been reserved (compare with REKEY_AFTER_MESSAGES).
  uint64_t sendCounter() const { return sendCounter_.load(std::memory_order_relaxed); }
  // Moves the sending counter forward to `counter` (never back). At
  // REJECT_AFTER_MESSAGES the keypair can no longer send but still receives;
  // tests use it to reach the message limits.
  void advanceSendCounter(uint64_t counter);
  // True once REJECT_AFTER_TIME has passed since creation: the keypair may
  // then neither send nor receive.
  bool expired(TimePoint now) const { return now - created_ >= REJECT_AFTER_TIME; }

 private:
  SymmetricKey sendingKey_;
  SymmetricKey receivingKey_;
  uint32_t localIndex_;
  uint32_t remoteIndex_;
  bool isInitiator_;
  TimePoint created_;
  std::atomic<uint64_t> sendCounter_{0};
};

// The plaintext length a packet of `packetSize` bytes is padded to: the next
// multiple of MESSAGE_PADDING_MULTIPLE, but not beyond `mtu` (and never
// below the packet itself).
std::size_t paddedSize(std::size_t packetSize, std::size_t mtu);

// Builds a transport message in place. `buffer` holds the packet at
// buffer[MESSAGE_TRANSPORT_HEADER_SIZE ..][0 .. packetSize) (the header room
// in front is overwritten) and must have room for
// MESSAGE_TRANSPORT_OVERHEAD + paddedSize(packetSize, mtu) bytes. Pads with
// zeros, encrypts under keypair's sending key with `counter` (from
// nextSendCounter), writes header and tag. Returns the message size, or
// nothing when the buffer is too small or encryption failed.
std::optional<std::size_t> sealTransport(AeadContext& aead, const Keypair& keypair, uint64_t counter,
                                         std::span<uint8_t> buffer, std::size_t packetSize, std::size_t mtu);

// Opens a transport message in place under keypair's receiving key (the
// caller found the keypair by the header's receiver index). On success the
// plaintext, padding included, is at message[MESSAGE_TRANSPORT_HEADER_SIZE ..]
// and its length is returned (0 for a keepalive); the counter to check for
// replay is TransportHeader::parse(message)->counter. Nothing when the message
// is malformed, its counter is at or beyond REJECT_AFTER_MESSAGES, or it does
// not authenticate.
std::optional<std::size_t> openTransport(AeadContext& aead, const Keypair& keypair, std::span<uint8_t> message);

// A peer's three keypair slots. Thread-safe (one mutex); keypairs are shared
// so that a packet in flight keeps its keypair alive after a rotation.
class KeypairSlots {
 public:
  // Installs a keypair that a handshake just derived. An initiator's becomes
  // current at once: the old current becomes previous, or, when a
  // responder's keypair was waiting in next, that one does (the peer may
  // still send under it) and the old current is dropped. A responder's waits
  // in next; the previous one is dropped and so is any older next. Returns
  // the keypairs dropped, so the caller can free their indices.
  std::vector<std::shared_ptr<Keypair>> install(std::shared_ptr<Keypair> keypair);

  struct Confirmation {
    bool promoted = false;             // `next` has just become current
    std::shared_ptr<Keypair> dropped;  // the old previous, when promoted
  };
  // Tells the slots that a data message authenticated under `keypair`
  // arrived. When it is `next`, it becomes current and the old current
  // previous.
  Confirmation confirm(const Keypair& keypair);

  std::shared_ptr<Keypair> current() const;
  std::shared_ptr<Keypair> previous() const;
  std::shared_ptr<Keypair> next() const;

  // Stops `current` and `next` from sending; they still receive, so packets
  // the peer sent under them are not lost. The next packet to send then
  // needs a new handshake.
  void expireForSending();

  // Drops all three; returns them (those present) so the caller can free
  // their indices.
  std::vector<std::shared_ptr<Keypair>> clear();

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Keypair> previous_;
  std::shared_ptr<Keypair> current_;
  std::shared_ptr<Keypair> next_;
};

}  // namespace wg
