// The gate between a tunnel request and every change the helper makes: the
// interface address, every route and the peer's endpoint must lie in private
// IPv4 space, with one to sixteen routes and a bounded MTU, and the keys and
// the endpoint must be ones a handshake can work with.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/tunnel_config.hpp"
#include "adapters/wireguard_keys.hpp"
#include "common/error.hpp"
#include "src/ipv4.hpp"

// The private IPv4 ranges a tunnel may use, in the order they are tried.
inline constexpr std::array<Ipv4Prefix, 4> privateRanges{{
    {0x0A000000, 8},   // 10.0.0.0/8
    {0xAC100000, 12},  // 172.16.0.0/12
    {0xC0A80000, 16},  // 192.168.0.0/16
    {0x64400000, 10},  // 100.64.0.0/10, shared address space (RFC 6598)
}};

// True when the prefix is at least as long as one of privateRanges and that
// range holds the prefix's own address (host bits included, not the network
// address): 10.99.0.2/24 is inside, 10.99.0.2/7 is not.
bool insidePrivate(const Ipv4Prefix& prefix);

// The 32-byte WireGuard key that `text` holds in standard, padded base64, as 64
// lowercase hex digits. Surrounding white space and any CR or LF are skipped.
// Fails with "not a WireGuard key" and nothing more: the text may be a secret.
Result<std::string> keyHex(std::string_view text);

// The same key as its 32 bytes.
Result<WireGuardKey> keyBytes(std::string_view text);

// What a request that passed validation gives the tunnel.
struct ValidatedTunnel {
  Ipv4Prefix prefix;                // the interface address, host bits kept
  std::vector<Ipv4Prefix> routes;   // masked, in request order, duplicates kept
  std::string engineConfig;         // the engine's set text; holds the private key
};

// Checks `request` rule by rule and reports the first rule that fails, with a
// message meant for the client: keys, address, route count, each route,
// endpoint, MTU; then what would make a tunnel that can never work: the
// endpoint's port 0, an all-zero private key, the peer's key equal to the
// tunnel's own public key, a low-order peer key. An MTU of 0 in `request`
// has become 1280 once the MTU rule was reached; nothing else in it changes.
// Touches nothing outside its arguments.
Result<ValidatedTunnel> validate(TunnelConfig& request);
