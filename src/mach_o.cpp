/*
 * Finds the build UUID of a Mach-O image by walking its load commands, with bounds checked before
 * each read. machOUuidFor first looks at the leading magic: a single image goes straight to
 * machOIdentity, while a universal file has its slice table read and each slice that fits inside
 * the file tried in turn. The first slice with the wanted CPU and a UUID wins. Universal headers
 * are read as big-endian, image headers in host order.
 */
#include "src/mach_o.hpp"

#include <cstring>

namespace {

// The constants of <mach-o/loader.h> and <mach-o/fat.h>, which only Apple's
// systems ship.
constexpr uint32_t magic32 = 0xfeedface;
constexpr uint32_t magic64 = 0xfeedfacf;
constexpr uint32_t fatMagic = 0xcafebabe;    // big-endian on disk, 32-bit offsets
constexpr uint32_t fatMagic64 = 0xcafebabf;  // big-endian on disk, 64-bit offsets
constexpr uint32_t loadCommandUuid = 0x1b;
constexpr uint32_t subtypeCapabilities = 0xff000000;
constexpr size_t header32Size = 28;
constexpr size_t header64Size = 32;
constexpr size_t fatArchSize = 20;
constexpr size_t fatArch64Size = 32;

uint32_t hostWord(std::string_view bytes, size_t at) {
  uint32_t word;
  // memcpy because the word may lie at an unaligned address; callers have checked that four bytes
  // are there.
  std::memcpy(&word, bytes.data() + at, sizeof word);
  return word;
}

uint64_t bigEndian(std::string_view bytes, size_t at, size_t size) {
  uint64_t value = 0;
  // Without the cast, a byte of 0x80 or more could be sign-extended and overwrite the higher bits.
  for (size_t i = 0; i < size; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

}  // namespace

std::optional<MachOIdentity> machOIdentity(std::string_view image) {
  if (image.size() < header32Size) return std::nullopt;
  uint32_t magic = hostWord(image, 0);
  if (magic != magic32 && magic != magic64) return std::nullopt;
  size_t headerSize = magic == magic64 ? header64Size : header32Size;
  if (image.size() < headerSize) return std::nullopt;
  MachOIdentity identity;
  identity.cpuType = static_cast<int32_t>(hostWord(image, 4));
  identity.cpuSubtype = static_cast<int32_t>(hostWord(image, 8) & ~subtypeCapabilities);
  uint32_t commands = hostWord(image, 16);
  uint64_t end = headerSize + uint64_t{hostWord(image, 20)};
  // From here on, end bounds the walk, so bytes after the load commands are never read as
  // commands.
  if (end > image.size()) return std::nullopt;
  size_t at = headerSize;
  for (uint32_t i = 0; i < commands; ++i) {
    if (at + 8 > end) return std::nullopt;
    uint32_t command = hostWord(image, at);
    uint32_t size = hostWord(image, at + 4);
    // A command counts its own 8-byte header in its size. Accepting 0 would leave the walk
    // standing on the same command.
    if (size < 8 || at + size > end) return std::nullopt;
    if (command == loadCommandUuid && size >= 8 + identity.uuid.size()) {
      std::memcpy(identity.uuid.data(), image.data() + at + 8, identity.uuid.size());
      return identity;
    }
    at += size;
  }
  return std::nullopt;
}

std::optional<MachOUuid> machOUuidFor(std::string_view file, int32_t cpuType, int32_t cpuSubtype) {
  auto matching = [&](std::string_view image) -> std::optional<MachOUuid> {
    std::optional<MachOIdentity> identity = machOIdentity(image);
    if (!identity || identity->cpuType != cpuType ||
        identity->cpuSubtype != static_cast<int32_t>(uint32_t(cpuSubtype) & ~subtypeCapabilities))
      return std::nullopt;
    return identity->uuid;
  };
  if (file.size() < 8) return std::nullopt;
  uint64_t magic = bigEndian(file, 0, 4);
  if (magic != fatMagic && magic != fatMagic64) return matching(file);
  bool wide = magic == fatMagic64;
  size_t entrySize = wide ? fatArch64Size : fatArchSize;
  uint64_t slices = bigEndian(file, 4, 4);
  for (uint64_t i = 0; i < slices; ++i) {
    size_t at = 8 + size_t(i) * entrySize;
    // A table cut short ends the search, while a single slice with a bad range is merely skipped
    // below.
    if (at + entrySize > file.size()) return std::nullopt;
    uint64_t offset = wide ? bigEndian(file, at + 8, 8) : bigEndian(file, at + 8, 4);
    uint64_t size = wide ? bigEndian(file, at + 16, 8) : bigEndian(file, at + 12, 4);
    // Testing offset first keeps the subtraction from wrapping, and offset + size, which could
    // overflow 64 bits, is never formed.
    if (offset > file.size() || size > file.size() - offset) continue;
    if (std::optional<MachOUuid> uuid = matching(file.substr(size_t(offset), size_t(size)))) return uuid;
  }
  return std::nullopt;
}
