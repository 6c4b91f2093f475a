// What the engine's X25519 says of the two keys of a tunnel request, so that
// validation can refuse a pair with which no handshake could ever succeed.
#pragma once

#include <array>
#include <cstdint>

// A WireGuard key as its 32 bytes (a private key, or a public one).
using WireGuardKey = std::array<std::uint8_t, 32>;

// Whether `peerPublic` is the public key of `privateKey` itself, compared in
// constant time: the engine would drop such a peer as itself.
bool isOwnPublicKey(const WireGuardKey& privateKey, const WireGuardKey& peerPublic);

// Whether X25519(privateKey, peerPublic) is all zeros, as it is for every
// low-order point, the all-zero key and the non-canonical encodings of such
// points included: the handshake refuses that result (RFC 7748, section 6.1),
// so the peer could never be reached.
bool agreesOnNoSecret(const WireGuardKey& privateKey, const WireGuardKey& peerPublic);
