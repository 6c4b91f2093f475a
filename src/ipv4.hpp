// IPv4 addresses and prefixes: the only address family the helper accepts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// An IPv4 address with a prefix length from 0 to 32. The address may keep
// host bits (a tunnel's own address) or not (a route, after masked()).
struct Ipv4Prefix {
  uint32_t address = 0;  // host byte order
  int bits = 0;

  Ipv4Prefix masked() const;
  bool contains(uint32_t other) const;
  std::string text() const;         // "10.99.0.2/24"
  std::string addressText() const;  // "10.99.0.2"
  bool operator==(const Ipv4Prefix&) const = default;
};

struct Ipv4Endpoint {
  uint32_t address = 0;  // host byte order
  uint16_t port = 0;

  std::string text() const;  // "10.0.0.1:820", no leading zeros
  bool operator==(const Ipv4Endpoint&) const = default;
};

// Dotted-decimal form of an address in host byte order.
std::string ipv4Text(uint32_t address);

// Strict parsers for the IPv4 text forms a request may carry. Each gives
// nothing for any other text, IPv6 forms (IPv4-mapped ones included) among
// them; callers report a failure in their own words.
//
// Address: exactly four dot-separated decimal fields of 0 to 255, no field of
// more than one digit starting with 0, nothing else (no zone, no brackets).
std::optional<uint32_t> parseIpv4Address(std::string_view text);

// Address, "/" and a length of 0 to 32, split at the last "/". The length has
// no sign and no leading zero (a lone 0 aside). Host bits are kept.
std::optional<Ipv4Prefix> parseIpv4Prefix(std::string_view text);

// Address, ":" and a port of 0 to 65535, split at the last ":". The port is one
// or more decimal digits; leading zeros are accepted. A bracketed address is
// IPv6 syntax and so never an IPv4 endpoint.
std::optional<Ipv4Endpoint> parseIpv4Endpoint(std::string_view text);
