// That a wiped session key leaves no copy behind: the context's forget(),
// the wipe reaching every thread's context, idle or busy, and a keypair's
// destruction setting it off. Each looks for the key's bytes in the whole
// process's memory after the caller's own copy is gone.
#include "engine/session_aead.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "engine/keypair.hpp"
#include "tests/support/process_memory.hpp"

namespace wg {
namespace {

using namespace std::chrono_literals;

SymmetricKey randomKey() {
  SymmetricKey key;
  EXPECT_TRUE(randomBytes(key.bytes()));
  return key;
}

#define SKIP_UNLESS_MEMORY_SEARCHABLE()          \
  if (!test::countComplemented(std::vector<uint8_t>{0})) \
  GTEST_SKIP() << "this system's memory cannot be searched here"

// Copies of the bytes whose complement is `needle`.
std::size_t copiesOf(const std::vector<uint8_t>& needle) { return test::countComplemented(needle).value_or(0); }

TEST(SessionAead, ForgetLeavesNoCopyOfTheKeyOrTheLastPlaintextAndTheContextWorksOn) {
  SKIP_UNLESS_MEMORY_SEARCHABLE();
  AeadContext aead;
  std::vector<uint8_t> keyNeedle, plaintextNeedle;
  {
    SymmetricKey key = randomKey();
    std::vector<uint8_t> message(200 + AEAD_TAG_SIZE);
    ASSERT_TRUE(randomBytes(std::span(message).first(200)));
    keyNeedle = test::complemented(key.bytes());
    plaintextNeedle = test::complemented(std::span(message).first(32));
    ASSERT_TRUE(aead.seal(key, 9, {}, std::span(message).first(200), message.data()));
    ASSERT_TRUE(aead.open(key, 9, {}, message, message.data()));
    OPENSSL_cleanse(message.data(), message.size());
  }
  // The context's cached key and OpenSSL's cipher state; the plaintext in
  // the scratch.
  EXPECT_GE(copiesOf(keyNeedle), 2u);
  EXPECT_GE(copiesOf(plaintextNeedle), 1u);

  aead.forget();
  EXPECT_EQ(copiesOf(keyNeedle), 0u);
  EXPECT_EQ(copiesOf(plaintextNeedle), 0u);

  // The next key is set up as on first use, and forgetting twice is harmless.
  aead.forget();
  const SymmetricKey next = randomKey();
  std::vector<uint8_t> message(64 + AEAD_TAG_SIZE, 0x5a);
  ASSERT_TRUE(aead.seal(next, 1, {}, std::span(message).first(64), message.data()));
  AeadContext fresh;
  ASSERT_TRUE(fresh.open(next, 1, {}, message, message.data()));
  EXPECT_EQ(std::vector(message.begin(), message.begin() + 64), std::vector<uint8_t>(64, 0x5a));
}

// A thread that sealed under `key` and then waits, as an idle reader does,
// until told to end.
class IdleSealer {
 public:
  // Returns once the thread has sealed; `key` is not kept.
  explicit IdleSealer(const SymmetricKey& key, bool holdContext = false) {
    thread_ = std::thread([this, &key, holdContext] {
      {
        std::optional<SessionAead> aead(std::in_place);
        std::vector<uint8_t> message(100 + AEAD_TAG_SIZE);
        sealed_ = aead->context().seal(key, 1, {}, std::span(message).first(100), message.data());
        if (!holdContext) aead.reset();
        ready_.set_value();
        end_.get_future().wait();
      }
    });
    ready_.get_future().wait();
  }
  ~IdleSealer() { end(); }
  void end() {
    if (!thread_.joinable()) return;
    end_.set_value();
    thread_.join();
  }
  bool sealed() const { return sealed_; }

 private:
  std::promise<void> ready_, end_;
  bool sealed_ = false;
  std::thread thread_;
};

TEST(SessionAead, AWipeReachesIdleThreadsAndWaitsForOneMidSeal) {
  SKIP_UNLESS_MEMORY_SEARCHABLE();
  std::vector<uint8_t> idleNeedle, busyNeedle;
  std::optional<IdleSealer> idle, busy;
  {
    SymmetricKey idleKey = randomKey(), busyKey = randomKey();
    idleNeedle = test::complemented(idleKey.bytes());
    busyNeedle = test::complemented(busyKey.bytes());
    idle.emplace(idleKey);
    busy.emplace(busyKey, true);
  }
  ASSERT_TRUE(idle->sealed());
  ASSERT_TRUE(busy->sealed());
  EXPECT_GE(copiesOf(idleNeedle), 2u);
  EXPECT_GE(copiesOf(busyNeedle), 2u);

  std::atomic<bool> done{false};
  std::thread wipe([&] {
    forgetSessionKeys();
    done = true;
  });
  // The idle thread's copies go at once; the busy one's context is not
  // touched while it is lent.
  for (int i = 0; i < 500 && copiesOf(idleNeedle) != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(copiesOf(idleNeedle), 0u);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done) << "the wipe went on while a context was lent";
  EXPECT_GE(copiesOf(busyNeedle), 2u);
  busy->end();  // gives the context back, and ends
  wipe.join();
  EXPECT_EQ(copiesOf(busyNeedle), 0u);
}

TEST(SessionAead, DroppingAKeypairWipesItsKeysFromEveryThreadsContext) {
  SKIP_UNLESS_MEMORY_SEARCHABLE();
  std::vector<uint8_t> sendingNeedle, receivingNeedle;
  auto keypair = std::make_shared<Keypair>(randomKey(), randomKey(), 1, 2, true, TimePoint());
  sendingNeedle = test::complemented(keypair->sendingKey().bytes());
  receivingNeedle = test::complemented(keypair->receivingKey().bytes());
  IdleSealer sender(keypair->sendingKey());
  IdleSealer receiver(keypair->receivingKey());
  EXPECT_GE(copiesOf(sendingNeedle), 3u);  // the keypair's and the context's two
  EXPECT_GE(copiesOf(receivingNeedle), 3u);

  keypair.reset();
  EXPECT_EQ(copiesOf(sendingNeedle), 0u);
  EXPECT_EQ(copiesOf(receivingNeedle), 0u);
}

}  // namespace
}  // namespace wg
