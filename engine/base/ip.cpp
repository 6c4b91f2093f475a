/*
 * Converts IP addresses, prefixes and endpoints between text, network-order bytes and socket
 * address structures. Parsing is layered: an endpoint or prefix text is split at its last
 * separator, and the address part goes through the one address parser. An endpoint lives directly
 * in socket address form, and the family field stored there decides which layout the accessors
 * read. Malformed text comes back as an error value, and an unusable socket address as an empty
 * optional.
 */
#include "engine/base/ip.hpp"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstring>

#include "engine/base/decimal.hpp"

namespace wg {
namespace {

size_t byteLength(IpFamily family) { return family == IpFamily::v4 ? 4 : 16; }

// A scope: an interface name, or its index in decimal.
std::optional<uint32_t> parseScope(std::string_view text) {
  // IF_NAMESIZE counts the terminator, so a name of that length cannot exist. A NUL would make the
  // system look up a shorter name than the one given.
  if (text.empty() || text.size() >= IF_NAMESIZE || text.find('\0') != text.npos) return std::nullopt;
  // Digits are tried first and taken as the index without asking whether such an interface exists.
  if (auto index = parseDecimal<uint32_t>(text)) return *index;
  const std::string name(text);
  if (unsigned index = if_nametoindex(name.c_str())) return index;
  return std::nullopt;
}

}  // namespace

IpAddress IpAddress::fromBytes(IpFamily family, const uint8_t* data) {
  IpAddress address;
  address.family = family;
  std::memcpy(address.bytes.data(), data, byteLength(family));
  return address;
}

Result<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton reads a terminated string: a NUL inside would hide the rest.
  if (text.size() >= INET6_ADDRSTRLEN || text.find('\0') != text.npos) {
    return Error("invalid IP address");
  }
  const std::string terminated(text);
  IpAddress address;
  // The family is set only before the second attempt, so this return relies on a new IpAddress
  // being v4. A v6 success overwrites all 16 bytes.
  if (inet_pton(AF_INET, terminated.c_str(), address.bytes.data()) == 1) return address;
  address.family = IpFamily::v6;
  if (inet_pton(AF_INET6, terminated.c_str(), address.bytes.data()) == 1) return address;
  return Error("invalid IP address");
}

std::string IpAddress::text() const {
  // Zeroed, so that a failed conversion yields an empty string.
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(family == IpFamily::v4 ? AF_INET : AF_INET6, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

Result<IpPrefix> IpPrefix::parse(std::string_view text) {
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return Error("invalid IP prefix: no prefix length");
  auto address = IpAddress::parse(text.substr(0, slash));
  if (!address.ok()) return Error("invalid IP prefix: invalid address");
  // Reading into eight bits already refuses 256 or a minus sign; the family's length then refuses
  // 33 for IPv4.
  auto bits = parseDecimal<uint8_t>(text.substr(slash + 1));
  if (!bits || *bits > address->bitLength()) {
    return Error("invalid IP prefix: invalid prefix length");
  }
  return IpPrefix{*address, int(*bits)};
}

std::string IpPrefix::text() const { return address.text() + "/" + std::to_string(bits); }

IpPrefix IpPrefix::masked() const {
  IpPrefix out{IpAddress{address.family, {}}, bits};
  const int whole = bits / 8;
  std::memcpy(out.address.bytes.data(), address.bytes.data(), whole);
  // For /20, two bytes are copied whole and 0xFF00 >> 4 leaves the mask 0xF0 for the third.
  // Without the test, /128 would touch a byte past the end of the address.
  if (bits % 8) out.address.bytes[whole] = address.bytes[whole] & uint8_t(0xFF00 >> (bits % 8));
  return out;
}

bool IpPrefix::contains(const IpAddress& other) const {
  // Both sides are cut to this prefix's length, so host bits in either do not matter.
  return other.family == address.family && IpPrefix{other, bits}.masked() == masked();
}

Endpoint::Endpoint() {
  // Clears the whole storage, so fields that are not set later, such as the IPv6 flow label, are
  // zero.
  std::memset(&storage_, 0, sizeof storage_);
  storage_.v4.sin_family = AF_INET;
#ifdef __APPLE__
  storage_.v4.sin_len = sizeof(sockaddr_in);
#endif
}

Endpoint Endpoint::fromAddress(const IpAddress& address, uint16_t port, uint32_t scopeId) {
  Endpoint endpoint;
  if (address.family == IpFamily::v4) {
    sockaddr_in& in = endpoint.storage_.v4;
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    std::memcpy(&in.sin_addr, address.bytes.data(), 4);
#ifdef __APPLE__
    in.sin_len = sizeof in;
#endif
  } else {
    sockaddr_in6& in6 = endpoint.storage_.v6;
    // Replaces the AF_INET that the constructor left; family() would otherwise read this endpoint
    // as IPv4.
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    std::memcpy(&in6.sin6_addr, address.bytes.data(), 16);
    in6.sin6_scope_id = scopeId;
#ifdef __APPLE__
    in6.sin6_len = sizeof in6;
#endif
  }
  return endpoint;
}

Result<Endpoint> Endpoint::parse(std::string_view text) {
  const Error invalid("invalid endpoint");
  // The last colon is the port's, as IPv6 addresses hold colons themselves. An unbracketed
  // "::1:80" splits into "::1" and 80, and is then refused because a bare host must be IPv4.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid;
  auto port = parseDecimal<uint16_t>(text.substr(colon + 1));
  if (!port) return invalid;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    uint32_t scope = 0;
    // "[fe80::1%3]:80" gives scope 3, and only "fe80::1" goes on to the address parser.
    if (size_t percent = host.find('%'); percent != std::string_view::npos) {
      auto parsed = parseScope(host.substr(percent + 1));
      if (!parsed) return invalid;
      scope = *parsed;
      host = host.substr(0, percent);
    }
    auto address = IpAddress::parse(host);
    if (!address.ok() || address->family != IpFamily::v6) return invalid;
    return fromAddress(*address, *port, scope);
  }
  auto address = IpAddress::parse(host);
  if (!address.ok() || address->family != IpFamily::v4) return invalid;
  return fromAddress(*address, *port);
}

std::optional<Endpoint> Endpoint::fromSocketAddress(const struct sockaddr* address, socklen_t length) {
  if (!address) return std::nullopt;
  Endpoint endpoint;
  // The length must cover the full structure before it is copied; a larger length is fine, as only
  // the structure's size is read.
  if (address->sa_family == AF_INET && length >= socklen_t(sizeof(sockaddr_in))) {
    std::memcpy(&endpoint.storage_.v4, address, sizeof(sockaddr_in));
    return endpoint;
  }
  if (address->sa_family == AF_INET6 && length >= socklen_t(sizeof(sockaddr_in6))) {
    std::memcpy(&endpoint.storage_.v6, address, sizeof(sockaddr_in6));
    return endpoint;
  }
  return std::nullopt;
}

socklen_t Endpoint::socketAddressLength() const {
  return family() == IpFamily::v4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

IpFamily Endpoint::family() const {
  return storage_.any.sa_family == AF_INET6 ? IpFamily::v6 : IpFamily::v4;
}

IpAddress Endpoint::address() const {
  if (family() == IpFamily::v4) {
    return IpAddress::fromBytes(IpFamily::v4, reinterpret_cast<const uint8_t*>(&storage_.v4.sin_addr));
  }
  return IpAddress::fromBytes(IpFamily::v6, reinterpret_cast<const uint8_t*>(&storage_.v6.sin6_addr));
}

uint16_t Endpoint::port() const {
  return ntohs(family() == IpFamily::v4 ? storage_.v4.sin_port : storage_.v6.sin6_port);
}

uint32_t Endpoint::scopeId() const { return family() == IpFamily::v4 ? 0 : storage_.v6.sin6_scope_id; }

std::string Endpoint::text() const {
  const std::string port = ":" + std::to_string(this->port());
  if (family() == IpFamily::v4) return address().text() + port;
  // The scope is written as its index even if it was parsed from a name, and parse() reads that
  // form back.
  const std::string scope = scopeId() ? "%" + std::to_string(scopeId()) : "";
  return "[" + address().text() + scope + "]" + port;
}

bool Endpoint::operator==(const Endpoint& other) const {
  // Compares field by field, so padding and the IPv6 flow label of a received address do not make
  // equal endpoints differ.
  return family() == other.family() && address() == other.address() && port() == other.port() &&
         scopeId() == other.scopeId();
}

}  // namespace wg
