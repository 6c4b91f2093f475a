// Mach-O identities from small hand-built images: a thin image, a universal
// file, and damaged ones that must give nothing rather than a wrong UUID.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "src/mach_o.hpp"
#include "tests/unit/mach_o_images.hpp"

namespace {

using namespace mach_o_images;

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
