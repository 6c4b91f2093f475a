// Counts the copies of some bytes in this process's writable memory (heap,
// stacks, static data), for tests that show a secret is gone. The bytes are
// passed complemented, so the caller's own needle is never a match.
//
// Read through /proc/self/mem, so a sanitizer's shadow of the heap is not
// disturbed; only pages in memory are read (mincore), and mappings larger
// than a GiB (sanitizers' reserved shadow) are left out. Linux only:
// elsewhere, and under ThreadSanitizer, countComplemented() says nothing.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#ifdef __linux__
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#endif

namespace wg::test {

// The bytes' complement, to search for with countComplemented().
inline std::vector<uint8_t> complemented(std::span<const uint8_t> bytes) {
  std::vector<uint8_t> out;
  for (uint8_t b : bytes) out.push_back(uint8_t(~b));
  return out;
}

// How many times the bytes whose complement is `needle` occur in the
// process's writable memory; nothing where it cannot be read.
inline std::optional<std::size_t> countComplemented(std::span<const uint8_t> needle) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's build (-O1, instrumented) leaves a spill of the key in
  // an idle thread's dead stack where the optimised build leaves none, so a
  // search there would judge the instrumentation, not the engine.
  (void)needle;
  return std::nullopt;
#elif defined(__linux__)
  constexpr std::size_t largest = std::size_t(1) << 30;
  constexpr std::size_t chunk = std::size_t(1) << 20;
  if (needle.empty()) return std::nullopt;
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (mem < 0) return std::nullopt;
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> regions;
  {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
      std::istringstream fields(line);
      std::string range, permissions;
      fields >> range >> permissions;
      const std::uintptr_t start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
      const std::uintptr_t end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
      if (permissions.starts_with("rw") && end - start <= largest) regions.emplace_back(start, end);
    }
  }
  const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
  std::vector<uint8_t> buffer(chunk + needle.size());
  std::vector<unsigned char> resident;
  std::size_t found = 0;
  // Counts the matches that start in [from, to) (a run of pages in memory).
  auto scan = [&](std::uintptr_t from, std::uintptr_t to) {
    // Chunks overlap by needle.size() - 1 bytes, so no match falls between.
    for (std::uintptr_t at = from; at < to; at += chunk) {
      const std::size_t want = std::min<std::uintptr_t>(to - at, chunk + needle.size() - 1);
      const ssize_t got = ::pread(mem, buffer.data(), want, off_t(at));
      for (ssize_t i = 0; i + ssize_t(needle.size()) <= got; ++i) {
        std::size_t j = 0;
        while (j < needle.size() && buffer[std::size_t(i) + j] == uint8_t(~needle[j])) ++j;
        found += j == needle.size();
      }
      // What was read must not be found again where the buffer lives.
      OPENSSL_cleanse(buffer.data(), buffer.size());
    }
  };
  for (auto [start, end] : regions) {
    resident.assign((end - start) / page, 1);
    ::mincore(reinterpret_cast<void*>(start), end - start, resident.data());  // on failure: read it all
    for (std::size_t first = 0; first < resident.size();) {
      std::size_t last = first;
      while (last < resident.size() && (resident[last] & 1)) ++last;
      if (last > first) scan(start + first * page, start + last * page);
      first = last + 1;
    }
  }
  ::close(mem);
  return found;
#else
  (void)needle;
  return std::nullopt;
#endif
}

}  // namespace wg::test
