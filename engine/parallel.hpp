// Runs the items of one batch on every core: the calling thread works through
// the batch together with a fixed set of helper threads and returns when all
// items are done. Callers from several threads may run batches at once.
//
// This is how the engine encrypts and decrypts in parallel while keeping each
// batch's order: the caller assigns nonces before and transmits in order after.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace wg {

class ParallelRunner {
 public:
  // `helpers` extra threads (0: the caller does everything).
  explicit ParallelRunner(unsigned helpers);
  ~ParallelRunner();
  ParallelRunner(const ParallelRunner&) = delete;
  ParallelRunner& operator=(const ParallelRunner&) = delete;

  // Calls item(i) once for each i in [0, count), in any order and on any of
  // the threads, and returns after the last call finished.
  void run(std::size_t count, const std::function<void(std::size_t)>& item);

  // The most helpers a configuration may ask for.
  static constexpr unsigned maxHelpers = 64;
  // A count of helpers as a setting writes it: a whole decimal number up to
  // maxHelpers, or nothing for any other text.
  static std::optional<unsigned> helpersFromText(std::string_view text);

  // How many items the helper threads (not the callers) have run so far;
  // tests read it to see that batches were shared.
  std::uint64_t itemsOnHelpers() const { return itemsOnHelpers_.load(std::memory_order_relaxed); }

 private:
  struct Job;
  void help();
  // Runs items of `job` until none is left; returns how many it ran.
  static std::size_t work(Job& job);

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::deque<Job*> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::atomic<std::uint64_t> itemsOnHelpers_{0};
};

}  // namespace wg
