// Transport encryption and decryption of one packet at a time, in place, for
// small (64-byte) and full-size (1420-byte) packets, each through the
// thread's lent context as the data paths do; and the bare AEAD on the same
// sizes as the reference, so the framing's and the lending's cost show as
// the gap.
// Also the handshake path: a whole handshake, and the mac1 check every
// handshake message meets first (what a flood costs a responder).
#include <benchmark/benchmark.h>

#include <vector>

#include "engine/cookie.hpp"
#include "engine/keypair.hpp"
#include "engine/noise.hpp"
#include "engine/session_aead.hpp"

namespace {

constexpr std::size_t kMtu = 1420;

wg::SymmetricKey keyOf(uint8_t fill) {
  std::array<uint8_t, wg::KEY_SIZE> bytes;
  bytes.fill(fill);
  return wg::SymmetricKey(bytes);
}

void transportSeal(benchmark::State& state) {
  const std::size_t packet = std::size_t(state.range(0));
  wg::Keypair keypair(keyOf(1), keyOf(2), 1, 2, true, wg::TimePoint());
  std::vector<uint8_t> buffer(wg::MESSAGE_TRANSPORT_OVERHEAD + wg::paddedSize(packet, kMtu), 0xab);
  for (auto _ : state) {
    wg::SessionAead aead;
    auto size = wg::sealTransport(aead.context(), keypair, *keypair.nextSendCounter(), buffer, packet, kMtu);
    benchmark::DoNotOptimize(size);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * packet));
  state.SetItemsProcessed(state.iterations());
}

void transportOpen(benchmark::State& state) {
  const std::size_t packet = std::size_t(state.range(0));
  wg::Keypair keypair(keyOf(1), keyOf(1), 1, 1, true, wg::TimePoint());
  std::vector<uint8_t> sealed(wg::MESSAGE_TRANSPORT_OVERHEAD + wg::paddedSize(packet, kMtu), 0xab);
  if (!wg::sealTransport(wg::SessionAead().context(), keypair, 0, sealed, packet, kMtu))
    state.SkipWithError("seal failed");
  std::vector<uint8_t> work(sealed.size());
  for (auto _ : state) {
    // Opening is in place, so each round starts from a fresh copy; the copy
    // is part of what a receive path does anyway (from the socket buffer).
    std::copy(sealed.begin(), sealed.end(), work.begin());
    wg::SessionAead aead;
    auto size = wg::openTransport(aead.context(), keypair, work);
    if (!size) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(size);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * packet));
  state.SetItemsProcessed(state.iterations());
}

// The reference: ChaCha20-Poly1305 over the same bytes with the same reused
// context, no header, padding or counter.
void bareAeadSeal(benchmark::State& state) {
  const std::size_t packet = std::size_t(state.range(0));
  wg::SymmetricKey key = keyOf(1);
  wg::AeadContext aead;
  std::vector<uint8_t> buffer(packet + wg::AEAD_TAG_SIZE, 0xab);
  uint64_t counter = 0;
  for (auto _ : state) {
    bool ok = aead.seal(key, counter++, {}, std::span(buffer).first(packet), buffer.data());
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * packet));
  state.SetItemsProcessed(state.iterations());
}

wg::StaticIdentity identityOf(uint8_t fill) { return *wg::StaticIdentity::fromPrivateKey(keyOf(fill)); }

// Initiation, both responder steps, response, and its consumption.
void fullHandshake(benchmark::State& state) {
  auto initiator = identityOf(1), responder = identityOf(2);
  wg::Handshake initiatorSide(responder.publicKey), responderSide(initiator.publicKey);
  auto timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  auto now = wg::TimePoint(std::chrono::seconds(1));
  for (auto _ : state) {
    timestamp += std::chrono::seconds(1);
    now += std::chrono::seconds(1);
    auto initiation = initiatorSide.createInitiation(initiator, 1, wg::tai64n(timestamp));
    auto opened = wg::openInitiation(responder, *initiation);
    if (!opened.ok() || responderSide.acceptInitiation(responder, *opened, now)) state.SkipWithError("refused");
    auto response = responderSide.createResponse(2, now);
    auto keypair = initiatorSide.consumeResponse(initiator, response->message, now);
    if (!keypair.ok()) state.SkipWithError("response refused");
  }
  state.SetItemsProcessed(state.iterations());
}

void mac1Check(benchmark::State& state) {
  auto responder = identityOf(2);
  wg::CookieGenerator generator(responder.publicKey);
  wg::CookieChecker checker(responder.publicKey);
  wg::MessageInitiation message;
  const uint8_t source[6] = {127, 0, 0, 1, 0, 1};
  if (!generator.addMacs(message.asBytes(), wg::TimePoint())) state.SkipWithError("addMacs failed");
  for (auto _ : state) benchmark::DoNotOptimize(checker.check(message.asBytes(), source, wg::TimePoint()));
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(fullHandshake);
BENCHMARK(mac1Check);
BENCHMARK(transportSeal)->Arg(64)->Arg(1420);
BENCHMARK(transportOpen)->Arg(64)->Arg(1420);
BENCHMARK(bareAeadSeal)->Arg(64)->Arg(1420);
BENCHMARK_MAIN();
