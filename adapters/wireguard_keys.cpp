#include "adapters/wireguard_keys.hpp"

#include <span>

#include "engine/crypto.hpp"

namespace {

// Held as the engine's secret type, which wipes its bytes when it goes.
wg::PrivateKey engineKey(const WireGuardKey& key) { return wg::PrivateKey(std::span<const std::uint8_t, 32>(key)); }

}  // namespace

bool isOwnPublicKey(const WireGuardKey& privateKey, const WireGuardKey& peerPublic) {
  wg::PublicKey own{};
  if (!wg::publicKeyOf(engineKey(privateKey), own)) return false;
  return wg::constantTimeEqual(own.data(), peerPublic.data(), own.size());
}

bool agreesOnNoSecret(const WireGuardKey& privateKey, const WireGuardKey& peerPublic) {
  // The engine's X25519 fails exactly when the result is all zeros (OpenSSL
  // refuses to derive it, and the engine checks the bytes as well).
  wg::SymmetricKey secret;
  return !wg::sharedSecret(engineKey(privateKey), peerPublic, secret);
}
