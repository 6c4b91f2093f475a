// IPv4 addresses and prefixes: the only address family the helper accepts.
#pragma once

#include <cstdint>
#include <string>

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
