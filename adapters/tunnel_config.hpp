// The tunnel request: the JSON body of "/up", as decoded and before validation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TunnelConfig {
  struct PeerConfig {
    std::string PublicKey;                // "publicKey", standard base64
    std::string Endpoint;                 // "endpoint", address:port
    std::vector<std::string> AllowedIPs;  // "allowedIPs", the routes
    int64_t Keepalive = 0;                // "keepalive", seconds
  };

  std::string PrivateKey;  // "privateKey", standard base64; never logged or replied
  std::string Address;     // "address", like 10.99.0.2/24
  int64_t MTU = 0;         // "mtu"; 0 stands for the default
  PeerConfig Peer;         // "peer"
};
