#include "src/ipv4.hpp"

namespace {

uint32_t maskOf(int bits) { return bits <= 0 ? 0 : ~uint32_t(0) << (32 - bits); }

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
