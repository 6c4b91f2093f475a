// Mach-O identities from small hand-built images: a thin image, a universal
// file, and damaged ones that must give nothing rather than a wrong UUID.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "src/mach_o.hpp"

namespace {

constexpr int32_t arm64 = 0x0100000c;
constexpr int32_t x86_64 = 0x01000007;

void putWord(std::string& bytes, uint32_t word) {  // this machine's order, as Mach-O images are
  char raw[4];
  std::memcpy(raw, &word, 4);
  bytes.append(raw, 4);
}
void putBigEndian(std::string& bytes, uint32_t word) {
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(char(word >> shift));
}

MachOUuid uuidOf(unsigned char first) {
  MachOUuid uuid;
  for (size_t i = 0; i < uuid.size(); ++i) uuid[i] = static_cast<unsigned char>(first + i);
  return uuid;
}

// A 64-bit image: a 16-byte command of another kind, then LC_UUID (when
// `uuid` is set).
std::string image(int32_t cpu, uint32_t subtype, std::optional<MachOUuid> uuid) {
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
std::string universal(const std::vector<std::pair<int32_t, std::string>>& slices) {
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

TEST(MachO, ThinImageGivesItsCpuAndUuid) {
  std::string thin = image(arm64, 0x80000002, uuidOf(1));  // arm64e, with a capability bit
  std::optional<MachOIdentity> identity = machOIdentity(thin);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->cpuType, arm64);
  EXPECT_EQ(identity->cpuSubtype, 2);
  EXPECT_EQ(identity->uuid, uuidOf(1));
  EXPECT_EQ(machOUuidFor(thin, arm64, int32_t(0x80000002)), uuidOf(1));
  EXPECT_EQ(machOUuidFor(thin, arm64, 0), std::nullopt);
  EXPECT_EQ(machOUuidFor(thin, x86_64, 2), std::nullopt);
}

TEST(MachO, UniversalFileGivesTheSliceForTheCpu) {
  std::string file = universal({{x86_64, image(x86_64, 3, uuidOf(0x10))}, {arm64, image(arm64, 0, uuidOf(0x20))}});
  EXPECT_EQ(machOUuidFor(file, arm64, 0), uuidOf(0x20));
  EXPECT_EQ(machOUuidFor(file, x86_64, 3), uuidOf(0x10));
  EXPECT_EQ(machOUuidFor(file, 0x12, 0), std::nullopt);
}

TEST(MachO, DamagedOrForeignFilesGiveNothing) {
  std::string good = image(arm64, 0, uuidOf(1));
  std::string pastEnd = good;
  pastEnd[20] = char(0x7f);  // sizeofcmds beyond the bytes
  std::string oversizedCommand = good;
  oversizedCommand[32 + 16 + 4] = char(0x70);  // LC_UUID's cmdsize beyond sizeofcmds
  std::string zeroSizedCommand = good;
  std::memset(&zeroSizedCommand[32 + 4], 0, 4);  // would loop for ever
  std::string sliceOutside = universal({{arm64, good}});
  sliceOutside.resize(4096 + 16);
  struct Case { const char* name; std::string bytes; } cases[] = {
      {"empty", ""},
      {"an ELF program", "\x7f" "ELF\x02\x01\x01" + std::string(57, '\0')},
      {"a truncated header", good.substr(0, 30)},
      {"no LC_UUID", image(arm64, 0, std::nullopt)},
      {"commands past the end", pastEnd},
      {"a command past the commands", oversizedCommand},
      {"a command of size 0", zeroSizedCommand},
      {"a slice past the end", sliceOutside},
      {"a slice table past the end", universal({{arm64, good}}).substr(0, 12)},
  };
  for (const Case& c : cases) EXPECT_EQ(machOUuidFor(c.bytes, arm64, 0), std::nullopt) << c.name;
}

}  // namespace
