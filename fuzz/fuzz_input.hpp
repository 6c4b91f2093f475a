// How fuzz targets cut one input into several packets or datagrams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz {

// The parts of `data` between 0xff 0x00 0xff separators (one part when there
// is none), so that one input can carry a sequence.
inline std::vector<std::vector<std::uint8_t>> splitAtSeparators(const std::uint8_t* data, std::size_t size) {
  std::vector<std::vector<std::uint8_t>> parts(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (i + 2 < size && data[i] == 0xff && data[i + 1] == 0x00 && data[i + 2] == 0xff) {
      parts.emplace_back();
      i += 2;
    } else {
      parts.back().push_back(data[i]);
    }
  }
  return parts;
}

}  // namespace fuzz
