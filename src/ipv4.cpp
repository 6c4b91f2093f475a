/*
 * Converts IPv4 addresses between text and 32-bit numbers and applies prefix masks. Prefix and
 * endpoint parsing split off the number after the last separator, leave the rest to
 * parseIpv4Address, and succeed only when both halves do. Each number passes through parseDecimal,
 * which holds it to its caller's maximum.
 */
#include "src/ipv4.hpp"

namespace {

// Zero has its own case because shifting a 32-bit value by 32 is undefined. 24 bits give
// 0xFFFFFF00; 0 bits give 0, so such a prefix contains every address.
uint32_t maskOf(int bits) { return bits <= 0 ? 0 : ~uint32_t(0) << (32 - bits); }

// One or more ASCII digits with a value of at most `max`.
std::optional<uint32_t> parseDecimal(std::string_view digits, uint32_t max) {
  if (digits.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // With a maximum of 65535, the largest used here, this reaches at most 655359 before the check
    // below.
    value = value * 10 + uint32_t(c - '0');
    if (value > max) return std::nullopt;  // also keeps long texts from overflowing
  }
  return value;
}

// Like parseDecimal, but a number of more than one digit may not start with 0.
std::optional<uint32_t> parseCanonicalDecimal(std::string_view digits, uint32_t max) {
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  return parseDecimal(digits, max);
}

}  // namespace

std::string ipv4Text(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
         std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

Ipv4Prefix Ipv4Prefix::masked() const { return {address & maskOf(bits), bits}; }

bool Ipv4Prefix::contains(uint32_t other) const {
  return (other & maskOf(bits)) == (address & maskOf(bits));
}

std::string Ipv4Prefix::text() const { return ipv4Text(address) + "/" + std::to_string(bits); }

std::string Ipv4Prefix::addressText() const { return ipv4Text(address); }

std::string Ipv4Endpoint::text() const { return ipv4Text(address) + ":" + std::to_string(port); }

std::optional<uint32_t> parseIpv4Address(std::string_view text) {
  uint32_t address = 0;
  for (int field = 0; field < 4; ++field) {
    size_t dot = text.find('.');
    bool last = field == 3;
    // The first three fields must be followed by a dot and the fourth must not, so both "10.0.1"
    // and "10.0.0.1.5" fail here.
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    auto value = parseCanonicalDecimal(text.substr(0, dot), 255);
    if (!value) return std::nullopt;
    address = address << 8 | *value;
    if (!last) text.remove_prefix(dot + 1);
  }
  return address;
}

std::optional<Ipv4Prefix> parseIpv4Prefix(std::string_view text) {
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = parseIpv4Address(text.substr(0, slash));
  auto bits = parseCanonicalDecimal(text.substr(slash + 1), 32);
  if (!address || !bits) return std::nullopt;
  return Ipv4Prefix{*address, int(*bits)};
}

std::optional<Ipv4Endpoint> parseIpv4Endpoint(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto address = parseIpv4Address(text.substr(0, colon));
  auto port = parseDecimal(text.substr(colon + 1), 65535);
  if (!address || !port) return std::nullopt;
  return Ipv4Endpoint{*address, uint16_t(*port)};
}
