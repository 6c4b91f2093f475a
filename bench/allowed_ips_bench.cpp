// Lookups in the allowed-IPs trie, as the send and receive paths do them
// once per packet, in a small table (a typical tunnel) and in tables of a
// few thousand prefixes. The reference is an
// exact-match hash lookup of the same addresses (std::unordered_map), the
// least a per-packet table lookup costs: read the trie's time as a multiple
// of it.
#include <benchmark/benchmark.h>

#include <random>
#include <unordered_map>
#include <vector>

#include "engine/allowed_ips.hpp"

namespace {

using wg::IpAddress;
using wg::IpFamily;

constexpr int kProbes = 4096;  // a power of two: probes are picked by mask

IpAddress randomAddress(std::mt19937& random, IpFamily family) {
  IpAddress a;
  a.family = family;
  for (int i = 0; i < a.bitLength() / 8; ++i) a.bytes[i] = uint8_t(random());
  return a;
}

// `count` prefixes of the family with realistic lengths (/8 to /32 for v4,
// /32 to /128 for v6) owned by 64 peers, and addresses to look up, half of
// them inside a stored prefix.
struct Table {
  wg::AllowedIps<int> trie;
  std::vector<IpAddress> probes;

  Table(IpFamily family, int count) {
    std::mt19937 random(1);
    std::vector<IpAddress> stored;
    const int minBits = family == IpFamily::v4 ? 8 : 32;
    for (int i = 0; i < count; ++i) {
      const IpAddress a = randomAddress(random, family);
      const int bits = minBits + int(random() % (a.bitLength() - minBits + 1));
      trie.insert(wg::IpPrefix{a, bits}, i % 64);
      stored.push_back(a);
    }
    for (int i = 0; i < kProbes; ++i) {
      probes.push_back(i % 2 ? stored[random() % stored.size()] : randomAddress(random, family));
    }
  }
};

void lookups(benchmark::State& state, IpFamily family) {
  const Table table(family, int(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    const IpAddress& probe = table.probes[i++ & (kProbes - 1)];
    benchmark::DoNotOptimize(table.trie.lookup(probe.family, probe.bytes.data()));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_TrieLookupV4(benchmark::State& state) { lookups(state, IpFamily::v4); }
void BM_TrieLookupV6(benchmark::State& state) { lookups(state, IpFamily::v6); }
BENCHMARK(BM_TrieLookupV4)->Arg(16)->Arg(1000)->Arg(4000);
BENCHMARK(BM_TrieLookupV6)->Arg(16)->Arg(1000)->Arg(4000);

void BM_ReferenceHashLookupV4(benchmark::State& state) {
  std::mt19937 random(1);
  std::unordered_map<uint32_t, int> table;
  for (int i = 0; i < state.range(0); ++i) table[uint32_t(random())] = i % 64;
  std::vector<uint32_t> probes;
  for (int i = 0; i < kProbes; ++i) probes.push_back(uint32_t(random()));
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(table.find(probes[i++ & (kProbes - 1)]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceHashLookupV4)->Arg(16)->Arg(1000)->Arg(4000);

// Building a table as a large set request would (insertion only).
void BM_TrieInsertV4(benchmark::State& state) {
  for (auto _ : state) {
    const Table table(IpFamily::v4, int(state.range(0)));
    benchmark::DoNotOptimize(&table);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TrieInsertV4)->Arg(4000);

}  // namespace

BENCHMARK_MAIN();
