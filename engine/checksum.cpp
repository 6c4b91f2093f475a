#include "engine/checksum.hpp"

#include <bit>
#include <cstring>

namespace wg {

std::uint64_t checksumAdd(std::span<const std::uint8_t> bytes, std::uint64_t sum) {
  // Sums native-order 32-bit words and swaps once at the end: one's
  // complement addition does not care where the carries fold in, and the
  // 64-bit accumulator cannot overflow for any packet size we handle.
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  std::uint64_t native = 0;
  // Blocks of a fixed size, which the compiler turns into vector additions.
  while (n >= 64) {
    std::uint32_t words[16];
    std::memcpy(words, p, sizeof words);
    for (std::uint32_t word : words) native += word;
    p += 64;
    n -= 64;
  }
  while (n >= 4) {
    std::uint32_t word;
    std::memcpy(&word, p, 4);
    native += word;
    p += 4;
    n -= 4;
  }
  std::uint8_t tail[4] = {};
  std::memcpy(tail, p, n);
  std::uint32_t word;
  std::memcpy(&word, tail, 4);
  native += word;
  native = (native & 0xffffffff) + (native >> 32);
  native = (native & 0xffffffff) + (native >> 32);
  std::uint32_t folded = (static_cast<std::uint32_t>(native) & 0xffff) + static_cast<std::uint32_t>(native >> 16);
  folded = (folded & 0xffff) + (folded >> 16);
  std::uint16_t value = static_cast<std::uint16_t>(folded);
  if constexpr (std::endian::native == std::endian::little) value = static_cast<std::uint16_t>(value << 8 | value >> 8);
  return sum + value;
}

std::uint16_t checksumFold(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

std::uint64_t pseudoHeaderSum(const std::uint8_t* ip, std::uint8_t protocol, std::size_t transportLength) {
  const bool v6 = ip[0] >> 4 == 6;
  const std::span<const std::uint8_t> addresses = v6 ? std::span(ip + 8, 32) : std::span(ip + 12, 8);
  std::uint64_t sum = checksumAdd(addresses);
  sum += protocol;
  sum += transportLength & 0xffff;
  sum += transportLength >> 16;
  return sum;
}

}  // namespace wg
