// The crypto runner with helper threads, as a Mac runs it by default:
// several readers hand it batches at once.
#include "engine/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(ParallelRunner, SeveralCallersEachItemOnceAndEveryResultInItsPlace) {
  wg::ParallelRunner runner(3);
  // Around the size below which the caller works alone, and large batches.
  const std::size_t sizes[] = {0, 1, 7, 8, 9, 64, 129, 1000};
  constexpr int callers = 4;
  constexpr int rounds = 40;
  std::vector<std::string> failures(callers);
  std::vector<std::thread> threads;
  for (int caller = 0; caller < callers; ++caller) {
    threads.emplace_back([&, caller] {
      for (int round = 0; round < rounds; ++round) {
        for (std::size_t size : sizes) {
          std::unique_ptr<std::atomic<int>[]> calls(new std::atomic<int>[size]());
          std::vector<std::size_t> results(size, SIZE_MAX);
          runner.run(size, [&](std::size_t i) {
            calls[i].fetch_add(1);
            results[i] = i * 31 + std::size_t(caller);
          });
          for (std::size_t i = 0; i < size; ++i) {
            if (calls[i].load() != 1 || results[i] != i * 31 + std::size_t(caller)) {
              failures[caller] = "caller " + std::to_string(caller) + ", batch of " + std::to_string(size) +
                                 ": item " + std::to_string(i) + " ran " + std::to_string(calls[i].load()) +
                                 " times";
              return;
            }
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
}

TEST(ParallelRunner, HelpersWorkOnABatchWhileItsCallerIsBusy) {
  wg::ParallelRunner runner(2);
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> elsewhere{0};
  // Item 0 is held until some item has run on a helper; were the caller
  // left alone, the hold would last until the deadline.
  runner.run(64, [&](std::size_t i) {
    if (std::this_thread::get_id() != caller) elsewhere.fetch_add(1);
    if (i != 0) return;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (elsewhere.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  });
  EXPECT_GT(elsewhere.load(), 0);
}

TEST(ParallelRunner, AHelperCountSettingIsAWholeNumberUpToTheMost) {
  struct Case {
    const char* text;
    std::optional<unsigned> helpers;
  } cases[] = {
      {"0", 0u}, {"3", 3u}, {"64", 64u}, {"65", std::nullopt}, {"-1", std::nullopt}, {"4294967295", std::nullopt},
      {"99999999999", std::nullopt}, {"", std::nullopt}, {"2x", std::nullopt}, {" 2", std::nullopt}, {"+2", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(wg::ParallelRunner::helpersFromText(c.text), c.helpers) << c.text;
}

}  // namespace
