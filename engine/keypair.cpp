/*
 * Numbers, seals and opens data messages under a keypair, and rotates a peer's keypairs through
 * three slots. A sender reserves a counter with nextSendCounter and passes it to sealTransport; a
 * receiver calls openTransport and, once a message authenticates, reports its keypair to confirm,
 * which may promote it. The counter is atomic, while one mutex guards the slots. Keypairs pushed
 * out of the slots are handed back to the caller, so their destructors do not run under that
 * mutex.
 */
#include "engine/keypair.hpp"

#include <algorithm>
#include <cstring>

#include "engine/session_aead.hpp"

namespace wg {

Keypair::Keypair(const SymmetricKey& sendingKey, const SymmetricKey& receivingKey, uint32_t localIndex,
                 uint32_t remoteIndex, bool isInitiator, TimePoint created)
    : sendingKey_(sendingKey),
      receivingKey_(receivingKey),
      localIndex_(localIndex),
      remoteIndex_(remoteIndex),
      isInitiator_(isInitiator),
      created_(created) {}

Keypair::~Keypair() {
  // The keys themselves are wiped as the members go, right after this.
  forgetSessionKeys();
}

std::optional<uint64_t> Keypair::nextSendCounter() {
  // Never counts past the limit, so an exhausted keypair stays exhausted
  // however often it is asked.
  uint64_t counter = sendCounter_.load(std::memory_order_relaxed);
  // A failed exchange reloads counter, so the limit is tested again on each try. The last counter
  // handed out is REJECT_AFTER_MESSAGES - 1. Relaxed order is enough, as only the number itself
  // must be unique.
  do {
    if (counter >= REJECT_AFTER_MESSAGES) return std::nullopt;
  } while (!sendCounter_.compare_exchange_weak(counter, counter + 1, std::memory_order_relaxed));
  return counter;
}

void Keypair::advanceSendCounter(uint64_t counter) {
  uint64_t now = sendCounter_.load(std::memory_order_relaxed);
  // A failed exchange refreshes now, so the loop also ends when another thread has already reached
  // or passed the target.
  while (now < counter && !sendCounter_.compare_exchange_weak(now, counter, std::memory_order_relaxed)) {
  }
}

// With a multiple of 16 and an mtu of 1420, 100 becomes 112, 1417 becomes 1420 instead of 1424,
// and 1500 stays 1500. An empty packet stays 0.
std::size_t paddedSize(std::size_t packetSize, std::size_t mtu) {
  std::size_t rounded =
      (packetSize + MESSAGE_PADDING_MULTIPLE - 1) / MESSAGE_PADDING_MULTIPLE * MESSAGE_PADDING_MULTIPLE;
  return std::max(packetSize, std::min(rounded, mtu));
}

std::optional<std::size_t> sealTransport(AeadContext& aead, const Keypair& keypair, uint64_t counter,
                                         std::span<uint8_t> buffer, std::size_t packetSize, std::size_t mtu) {
  std::size_t padded = paddedSize(packetSize, mtu);
  std::size_t messageSize = MESSAGE_TRANSPORT_OVERHEAD + padded;
  // Must come before the padding is written, which could otherwise run past the buffer.
  if (buffer.size() < messageSize) return std::nullopt;
  uint8_t* plaintext = buffer.data() + MESSAGE_TRANSPORT_HEADER_SIZE;
  std::memset(plaintext + packetSize, 0, padded - packetSize);
  // The counter is the nonce, so it must not serve two messages under the same key.
  if (!aead.seal(keypair.sendingKey(), counter, {}, std::span(plaintext, padded), plaintext)) return std::nullopt;
  TransportHeader{keypair.remoteIndex(), counter}.write(buffer.data());
  return messageSize;
}

std::optional<std::size_t> openTransport(AeadContext& aead, const Keypair& keypair, std::span<uint8_t> message) {
  auto header = TransportHeader::parse(message);
  // These cheap checks turn a message away before any decryption is spent on it.
  if (!header || header->receiver != keypair.localIndex() || header->counter >= REJECT_AFTER_MESSAGES)
    return std::nullopt;
  auto sealed = message.subspan(MESSAGE_TRANSPORT_HEADER_SIZE);
  if (!aead.open(keypair.receivingKey(), header->counter, {}, sealed, sealed.data())) return std::nullopt;
  // A keepalive is sealed as a bare tag, so it gives 0.
  return sealed.size() - AEAD_TAG_SIZE;
}

// With previous P, current C and next N, an initiator's K gives previous N, current K and drops P
// and C; without N it gives previous C, current K and drops P. A responder's K leaves C current,
// waits in next and drops N and P.
std::vector<std::shared_ptr<Keypair>> KeypairSlots::install(std::shared_ptr<Keypair> keypair) {
  std::vector<std::shared_ptr<Keypair>> dropped;
  auto drop = [&dropped](std::shared_ptr<Keypair>& slot) {
    if (slot) dropped.push_back(std::move(slot));
    slot.reset();
  };
  std::lock_guard lock(mu_);
  if (keypair->isInitiator()) {
    if (next_) {
      // Each slot is emptied through drop before it is overwritten; otherwise its keypair would be
      // missing from the returned list.
      drop(previous_);
      previous_ = std::move(next_);
      next_.reset();
      drop(current_);
    } else {
      drop(previous_);
      previous_ = std::move(current_);
    }
    current_ = std::move(keypair);
  } else {
    drop(next_);
    drop(previous_);
    next_ = std::move(keypair);
  }
  return dropped;
}

KeypairSlots::Confirmation KeypairSlots::confirm(const Keypair& keypair) {
  std::lock_guard lock(mu_);
  Confirmation result;
  // Compares identity, so a message under the current or previous keypair changes nothing.
  if (next_.get() != &keypair) return result;
  result.promoted = true;
  // The moves run from oldest to newest, so that each slot is vacated before the next keypair
  // enters it.
  result.dropped = std::move(previous_);
  previous_ = std::move(current_);
  current_ = std::move(next_);
  next_.reset();
  return result;
}

// Returns a shared reference taken under the lock, null when the slot is empty; it stays valid
// after a later rotation.
std::shared_ptr<Keypair> KeypairSlots::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

std::shared_ptr<Keypair> KeypairSlots::previous() const {
  std::lock_guard lock(mu_);
  return previous_;
}

std::shared_ptr<Keypair> KeypairSlots::next() const {
  std::lock_guard lock(mu_);
  return next_;
}

void KeypairSlots::expireForSending() {
  std::lock_guard lock(mu_);
  // The list copies the pointers, not the keypairs, so the counters advanced are the live ones.
  for (const auto& keypair : {current_, next_})
    if (keypair) keypair->advanceSendCounter(REJECT_AFTER_MESSAGES);
}

std::vector<std::shared_ptr<Keypair>> KeypairSlots::clear() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Keypair>> dropped;
  // Takes the slots by address, so that the moves empty the members themselves.
  for (auto* slot : {&previous_, &current_, &next_})
    if (*slot) dropped.push_back(std::move(*slot));
  previous_.reset();
  current_.reset();
  next_.reset();
  return dropped;
}

}  // namespace wg
