// The wire layouts of the four message types, byte for byte. Each struct is
// only byte arrays, so it has no padding, alignment 1 and exactly the
// message's size; read one from received bytes with fromBytes (which checks
// the size and type) and write one with asBytes. Integers are little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "engine/constants.hpp"

namespace wg {

inline uint32_t loadLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t loadLe64(const uint8_t* p) { return uint64_t(loadLe32(p)) | uint64_t(loadLe32(p + 4)) << 32; }
inline void storeLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void storeLe64(uint8_t* p, uint64_t v) {
  storeLe32(p, uint32_t(v));
  storeLe32(p + 4, uint32_t(v >> 32));
}

// The message type of `bytes` (the first byte, when the next three are
// zero), or 0 when there is none.
inline uint8_t messageType(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4 || bytes[1] != 0 || bytes[2] != 0 || bytes[3] != 0) return 0;
  return bytes[0];
}

// Shared by the message structs: exact-size parsing and byte views.
template <class Message, uint8_t Type, std::size_t Size>
struct WireMessage {
  static constexpr uint8_t kType = Type;
  static constexpr std::size_t kSize = Size;

  // The message in `bytes`, or nothing when the size or type is wrong.
  static std::optional<Message> fromBytes(std::span<const uint8_t> bytes) {
    if (bytes.size() != Size || messageType(bytes) != Type) return std::nullopt;
    Message m;
    std::memcpy(&m, bytes.data(), Size);
    return m;
  }
  std::span<const uint8_t, Size> asBytes() const {
    return std::span<const uint8_t, Size>(reinterpret_cast<const uint8_t*>(static_cast<const Message*>(this)), Size);
  }
  std::span<uint8_t, Size> asBytes() {
    return std::span<uint8_t, Size>(reinterpret_cast<uint8_t*>(static_cast<Message*>(this)), Size);
  }
};

struct MessageInitiation : WireMessage<MessageInitiation, MESSAGE_INITIATION, MESSAGE_INITIATION_SIZE> {
  std::array<uint8_t, 4> type{MESSAGE_INITIATION, 0, 0, 0};
  std::array<uint8_t, 4> sender{};
  std::array<uint8_t, KEY_SIZE> ephemeral{};
  std::array<uint8_t, KEY_SIZE + AEAD_TAG_SIZE> encryptedStatic{};
  std::array<uint8_t, TIMESTAMP_SIZE + AEAD_TAG_SIZE> encryptedTimestamp{};
  std::array<uint8_t, MAC_SIZE> mac1{};
  std::array<uint8_t, MAC_SIZE> mac2{};
};

struct MessageResponse : WireMessage<MessageResponse, MESSAGE_RESPONSE, MESSAGE_RESPONSE_SIZE> {
  std::array<uint8_t, 4> type{MESSAGE_RESPONSE, 0, 0, 0};
  std::array<uint8_t, 4> sender{};
  std::array<uint8_t, 4> receiver{};
  std::array<uint8_t, KEY_SIZE> ephemeral{};
  std::array<uint8_t, AEAD_TAG_SIZE> encryptedNothing{};
  std::array<uint8_t, MAC_SIZE> mac1{};
  std::array<uint8_t, MAC_SIZE> mac2{};
};

struct MessageCookieReply : WireMessage<MessageCookieReply, MESSAGE_COOKIE_REPLY, MESSAGE_COOKIE_REPLY_SIZE> {
  std::array<uint8_t, 4> type{MESSAGE_COOKIE_REPLY, 0, 0, 0};
  std::array<uint8_t, 4> receiver{};
  std::array<uint8_t, COOKIE_NONCE_SIZE> nonce{};
  std::array<uint8_t, MAC_SIZE + AEAD_TAG_SIZE> encryptedCookie{};
};

static_assert(sizeof(MessageInitiation) == MESSAGE_INITIATION_SIZE);
static_assert(sizeof(MessageResponse) == MESSAGE_RESPONSE_SIZE);
static_assert(sizeof(MessageCookieReply) == MESSAGE_COOKIE_REPLY_SIZE);
static_assert(offsetof(MessageInitiation, mac1) == 116 && offsetof(MessageResponse, mac1) == 60);

// The transport message's 16-byte header; the ciphertext and tag follow it.
struct TransportHeader {
  uint32_t receiver = 0;
  uint64_t counter = 0;

  // The header of a transport message, or nothing when `message` is not
  // one (wrong type, or shorter than a keepalive).
  static std::optional<TransportHeader> parse(std::span<const uint8_t> message) {
    if (message.size() < MESSAGE_KEEPALIVE_SIZE || messageType(message) != MESSAGE_TRANSPORT) return std::nullopt;
    return TransportHeader{loadLe32(message.data() + 4), loadLe64(message.data() + 8)};
  }
  // Writes the header to out[0..16].
  void write(uint8_t* out) const {
    out[0] = MESSAGE_TRANSPORT;
    out[1] = out[2] = out[3] = 0;
    storeLe32(out + 4, receiver);
    storeLe64(out + 8, counter);
  }
};

}  // namespace wg
