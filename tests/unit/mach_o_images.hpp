// Small hand-built Mach-O files, as the linker lays them out: enough of a
// header and load commands for the UUID to be read, and nothing more.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/mach_o.hpp"

namespace mach_o_images {

inline constexpr int32_t arm64 = 0x0100000c;
inline constexpr int32_t x86_64 = 0x01000007;

inline void putWord(std::string& bytes, uint32_t word) {  // this machine's order, as Mach-O images are
  char raw[4];
  std::memcpy(raw, &word, 4);
  bytes.append(raw, 4);
}
inline void putBigEndian(std::string& bytes, uint32_t word) {
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(char(word >> shift));
}

inline MachOUuid uuidOf(unsigned char first) {
  MachOUuid uuid;
  for (size_t i = 0; i < uuid.size(); ++i) uuid[i] = static_cast<unsigned char>(first + i);
  return uuid;
}

// A 64-bit image: a 16-byte command of another kind, then LC_UUID (when
// `uuid` is set).
inline std::string image(int32_t cpu, uint32_t subtype, std::optional<MachOUuid> uuid) {
  std::string commands;
  putWord(commands, 0x19);  // LC_SEGMENT_64, its body left out
  putWord(commands, 16);
  commands.append(8, '\0');
  if (uuid) {
    putWord(commands, 0x1b);
    putWord(commands, 24);
    commands.append(reinterpret_cast<const char*>(uuid->data()), uuid->size());
  }
  std::string bytes;
  for (uint32_t word : {0xfeedfacfu, uint32_t(cpu), subtype, 2u, uuid ? 2u : 1u, uint32_t(commands.size()), 0u, 0u})
    putWord(bytes, word);
  return bytes + commands;
}

// A universal file holding `slices` at 4096-byte boundaries.
inline std::string universal(const std::vector<std::pair<int32_t, std::string>>& slices) {
  std::string header;
  putBigEndian(header, 0xcafebabe);
  putBigEndian(header, uint32_t(slices.size()));
  size_t at = 4096;
  for (const auto& [cpu, slice] : slices) {
    for (uint32_t word : {uint32_t(cpu), 0u, uint32_t(at), uint32_t(slice.size()), 12u}) putBigEndian(header, word);
    at += 4096;
  }
  std::string file = header;
  for (const auto& slice : slices) {
    file.resize((file.size() + 4095) / 4096 * 4096, '\0');
    file += slice.second;
  }
  return file;
}

}  // namespace mach_o_images
