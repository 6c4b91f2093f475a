// The protocol's constants, each named once under the protocol's own name.
// Durations are std::chrono values; every clock reading in the engine is a
// TimePoint that the caller passes in, so tests can drive time by hand.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace wg {

using namespace std::chrono_literals;

// The monotonic time the engine's timers and ages are measured in.
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// Message counts on one keypair.
inline constexpr uint64_t REKEY_AFTER_MESSAGES = uint64_t(1) << 60;
// 2^64 - 2^13 - 1: no counter at or above this is ever sent or accepted.
inline constexpr uint64_t REJECT_AFTER_MESSAGES = ~uint64_t(0) - (uint64_t(1) << 13);

// Timers.
inline constexpr std::chrono::seconds REKEY_AFTER_TIME = 120s;
inline constexpr std::chrono::seconds REJECT_AFTER_TIME = 180s;
inline constexpr std::chrono::seconds REKEY_ATTEMPT_TIME = 90s;
inline constexpr std::chrono::seconds REKEY_TIMEOUT = 5s;
// Each retransmission of an initiation waits REKEY_TIMEOUT plus a random
// jitter from 0 up to this.
inline constexpr std::chrono::milliseconds REKEY_TIMEOUT_JITTER_MAX = 333ms;
inline constexpr int MAX_TIMER_HANDSHAKES = int(REKEY_ATTEMPT_TIME / REKEY_TIMEOUT);  // 18
inline constexpr std::chrono::seconds KEEPALIVE_TIMEOUT = 10s;
// A responder's cookie secret lives this long; an initiator uses a cookie it
// received for COOKIE_REFRESH_TIME - COOKIE_SECRET_LATENCY at most, so that
// it never presents one the responder's rotated secret no longer matches.
inline constexpr std::chrono::seconds COOKIE_REFRESH_TIME = 120s;
inline constexpr std::chrono::seconds COOKIE_SECRET_LATENCY = 5s;
// A responder accepts at most one initiation per peer in this interval.
inline constexpr std::chrono::milliseconds HANDSHAKE_INITIATION_RATE = 20ms;

// Queues and load.
inline constexpr std::size_t QUEUE_HANDSHAKE_SIZE = 1024;
// Packets kept per peer while it waits for a handshake to complete.
inline constexpr std::size_t MAX_STAGED_PACKETS = 128;
// The device is under load when its handshake queue holds at least this
// many messages, and stays so for UNDER_LOAD_AFTER_TIME afterwards.
inline constexpr std::size_t UNDER_LOAD_QUEUE_THRESHOLD = QUEUE_HANDSHAKE_SIZE / 8;
inline constexpr std::chrono::seconds UNDER_LOAD_AFTER_TIME = 1s;
// Handshake messages accepted per source address while under load.
inline constexpr unsigned HANDSHAKES_PER_SECOND_UNDER_LOAD = 20;
inline constexpr unsigned HANDSHAKE_BURST_UNDER_LOAD = 5;

// Replay window: a ring of 128 blocks of 64 bits with one block kept free.
inline constexpr unsigned REPLAY_BLOCK_BITS = 64;
inline constexpr unsigned REPLAY_RING_BLOCKS = 128;
inline constexpr uint64_t REPLAY_WINDOW_SIZE = (REPLAY_RING_BLOCKS - 1) * REPLAY_BLOCK_BITS;  // 8128

// Sizes of the cryptographic values on the wire.
inline constexpr std::size_t KEY_SIZE = 32;          // X25519 keys and symmetric keys
inline constexpr std::size_t HASH_SIZE = 32;         // BLAKE2s-256
inline constexpr std::size_t AEAD_TAG_SIZE = 16;     // Poly1305
inline constexpr std::size_t TIMESTAMP_SIZE = 12;    // TAI64N
inline constexpr std::size_t MAC_SIZE = 16;          // mac1, mac2 and the cookie
inline constexpr std::size_t COOKIE_NONCE_SIZE = 24; // XChaCha20-Poly1305 nonce

// Message types: one byte, followed by three zero bytes on the wire.
inline constexpr uint8_t MESSAGE_INITIATION = 1;
inline constexpr uint8_t MESSAGE_RESPONSE = 2;
inline constexpr uint8_t MESSAGE_COOKIE_REPLY = 3;
inline constexpr uint8_t MESSAGE_TRANSPORT = 4;

// Message sizes.
inline constexpr std::size_t MESSAGE_INITIATION_SIZE = 148;
inline constexpr std::size_t MESSAGE_RESPONSE_SIZE = 92;
inline constexpr std::size_t MESSAGE_COOKIE_REPLY_SIZE = 64;
inline constexpr std::size_t MESSAGE_TRANSPORT_HEADER_SIZE = 16;  // type, receiver, counter
inline constexpr std::size_t MESSAGE_TRANSPORT_OVERHEAD = MESSAGE_TRANSPORT_HEADER_SIZE + AEAD_TAG_SIZE;
inline constexpr std::size_t MESSAGE_KEEPALIVE_SIZE = MESSAGE_TRANSPORT_OVERHEAD;  // empty payload
// Transport plaintext is padded with zeros to a multiple of this (never
// beyond the MTU).
inline constexpr std::size_t MESSAGE_PADDING_MULTIPLE = 16;

}  // namespace wg
