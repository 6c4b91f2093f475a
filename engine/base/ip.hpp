// IP addresses, prefixes and UDP endpoints of both families, in the text
// forms the configuration protocol uses: "10.0.0.1", "fd00::1",
// "10.0.0.0/8", "fd00::/64", "192.0.2.1:51820", "[2001:db8::1]:51820".
// Parsing accepts only numeric forms (no host names); printing gives the
// canonical form (inet_ntop's: lower case, shortest IPv6).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace wg {

enum class IpFamily : uint8_t { v4, v6 };

// An IPv4 or IPv6 address, in network byte order. An IPv4 address uses the
// first 4 bytes; the other 12 are zero, so == compares whole values.
struct IpAddress {
  IpFamily family = IpFamily::v4;
  std::array<uint8_t, 16> bytes{};

  // 32 for IPv4, 128 for IPv6.
  int bitLength() const { return family == IpFamily::v4 ? 32 : 128; }

  // `data` holds 4 bytes for v4 and 16 for v6 (for example the source or
  // destination field of an IP header).
  static IpAddress fromBytes(IpFamily family, const uint8_t* data);

  // "10.0.0.1" or "fd00::1"; anything else, leading zeros in an IPv4 octet
  // or surrounding white space included, is refused.
  static Result<IpAddress> parse(std::string_view text);
  std::string text() const;

  bool operator==(const IpAddress&) const = default;
};

// An address and a prefix length (0 to the family's bit length). The
// address may keep host bits; masked() clears them.
struct IpPrefix {
  IpAddress address;
  int bits = 0;

  // "address/bits", bits in decimal within the family's length. The address
  // keeps its host bits as written.
  static Result<IpPrefix> parse(std::string_view text);
  std::string text() const;

  IpPrefix masked() const;
  // True when `other` is of the same family and its first `bits` bits equal
  // this prefix's.
  bool contains(const IpAddress& other) const;

  bool operator==(const IpPrefix&) const = default;
};

// For hash containers of prefixes.
struct IpPrefixHash {
  std::size_t operator()(const IpPrefix& prefix) const {
    const std::string_view bytes(reinterpret_cast<const char*>(prefix.address.bytes.data()), prefix.address.bytes.size());
    return std::hash<std::string_view>()(bytes) ^ (std::size_t(prefix.bits) << 1) ^ std::size_t(prefix.address.family);
  }
};

// A UDP endpoint: an address, a port and, for IPv6, a scope (interface
// index, for link-local addresses; 0 when none). Holds the socket address
// itself, so the UDP code sends to it and fills it from recvfrom without
// conversion.
class Endpoint {
 public:
  // The unspecified IPv4 endpoint 0.0.0.0:0.
  Endpoint();

  // "a.b.c.d:port" or "[v6]:port", the v6 form optionally with a scope
  // "%ifname" or "%index" inside the brackets; port 0 to 65535 in decimal.
  // Refuses an IPv6 address without brackets and any host name.
  static Result<Endpoint> parse(std::string_view text);

  static Endpoint fromAddress(const IpAddress& address, uint16_t port, uint32_t scopeId = 0);

  // Takes an AF_INET or AF_INET6 socket address of at least its family's
  // size; nullopt for anything else.
  static std::optional<Endpoint> fromSocketAddress(const sockaddr* address, socklen_t length);

  // The socket address to pass to sendto/connect, valid as long as this
  // Endpoint, and its length.
  const sockaddr* socketAddress() const { return &storage_.any; }
  socklen_t socketAddressLength() const;

  IpFamily family() const;
  IpAddress address() const;
  uint16_t port() const;
  uint32_t scopeId() const;  // 0 for IPv4

  // "a.b.c.d:port" or "[v6]:port" ("[v6%index]:port" with a scope); parse
  // reads it back to an equal Endpoint.
  std::string text() const;

  // Same family, address, port and scope; IPv6 flow labels, the source and
  // the sending interface are ignored.
  bool operator==(const Endpoint& other) const;

  // The local address that datagrams to this endpoint leave from: the one the
  // peer last wrote to, so that replies come from where it expects them.
  // Nothing: the routing table chooses. On receive, the address the datagram
  // arrived at. Not part of the text form.
  const std::optional<IpAddress>& source() const { return source_; }
  // The interface the peer's datagram to `source` arrived on (0: unknown).
  // The source is kept only while the route to the peer leaves through it.
  unsigned sourceInterface() const { return sourceInterface_; }
  void setSource(std::optional<IpAddress> source, unsigned interfaceIndex = 0) {
    source_ = source;
    sourceInterface_ = source ? interfaceIndex : 0;
  }
  // The interface datagrams to this endpoint must leave by, whatever the
  // routing table prefers (0: the routing table chooses). Set when the
  // preferred route would take them into the tunnel itself. Not part of the
  // text form.
  unsigned sendInterface() const { return sendInterface_; }
  void setSendInterface(unsigned interfaceIndex) { sendInterface_ = interfaceIndex; }

 private:
  union Storage {
    sockaddr any;
    sockaddr_in v4;
    sockaddr_in6 v6;
  } storage_;
  std::optional<IpAddress> source_;
  unsigned sourceInterface_ = 0;
  unsigned sendInterface_ = 0;
};

}  // namespace wg
