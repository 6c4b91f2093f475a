// Reading the identity of a Mach-O image: its CPU and the UUID the linker
// stamps into it (LC_UUID), which tells one build from another. Plain byte
// parsing, so it builds and is tested everywhere.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

using MachOUuid = std::array<unsigned char, 16>;

struct MachOIdentity {
  int32_t cpuType = 0;
  int32_t cpuSubtype = 0;  // without the capability bits
  MachOUuid uuid{};
};

// The identity of the single image that `image` starts with (a 32- or 64-bit
// Mach-O header and its load commands, in this machine's byte order, as a
// file holds it or as the loader maps it). Nothing for anything else, for
// load commands that run past the bytes given, and for an image without
// LC_UUID.
std::optional<MachOIdentity> machOIdentity(std::string_view image);

// The UUID of the image for `cpuType` and `cpuSubtype` in the Mach-O file
// `file`: the file itself when it is a single image for that CPU, or its
// slice for that CPU when it is a universal file. Nothing when there is none.
std::optional<MachOUuid> machOUuidFor(std::string_view file, int32_t cpuType, int32_t cpuSubtype);
