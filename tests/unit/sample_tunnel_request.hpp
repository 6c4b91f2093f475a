// A tunnel request that passes validation, for tests to start from.
#pragma once

#include <string>

#include "adapters/tunnel_config.hpp"

namespace sample {

// Bytes 0x00..0x1f and 0xe0..0xff, in base64 and in hex.
inline const std::string privateKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
inline const std::string privateHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
inline const std::string peerKey = "4OHi4+Tl5ufo6err7O3u7/Dx8vP09fb3+Pn6+/z9/v8=";
inline const std::string peerHex = "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

// Address 10.99.0.2/24, endpoint 192.168.1.1:51820, one route 10.99.0.0/24.
inline TunnelConfig tunnelRequest() {
  TunnelConfig request;
  request.PrivateKey = privateKey;
  request.Address = "10.99.0.2/24";
  request.Peer.PublicKey = peerKey;
  request.Peer.Endpoint = "192.168.1.1:51820";
  request.Peer.AllowedIPs = {"10.99.0.0/24"};
  return request;
}

}  // namespace sample
