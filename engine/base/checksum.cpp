#include "engine/base/checksum.hpp"

#include <bit>
#include <cstring>

namespace wg {

std::uint64_t checksumAdd(std::span<const std::uint8_t> bytes, std::uint64_t sum) {
  // Sums native-order 64-bit words and swaps once at the end: one's
  // complement addition does not care where the carries fold in. Two
  // 128-bit accumulators keep every carry and become two independent
  // add-with-carry chains, 8 bytes a cycle each, whatever the compiler's
  // vectoriser makes of it.
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  unsigned __int128 even = 0;
  unsigned __int128 odd = 0;
  for (; n >= 16; p += 16, n -= 16) {
    std::uint64_t words[2];
    std::memcpy(words, p, sizeof words);
    even += words[0];
    odd += words[1];
  }
  std::uint64_t tail[2] = {};
  std::memcpy(tail, p, n);
  even += tail[0];
  odd += tail[1];
  const unsigned __int128 total = even + odd;
  std::uint64_t native = static_cast<std::uint64_t>(total);
  const std::uint64_t high = static_cast<std::uint64_t>(total >> 64);
  native += high;
  native += native < high;  // the end-around carry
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
