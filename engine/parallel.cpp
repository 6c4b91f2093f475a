/*
 * Shares the indexes of a batch between its caller and the helper threads through one atomic
 * counter per job. run queues a job that lives on its own stack, and helpers take the front one
 * under mu_ and work on it unlocked. Whoever finds the counter used up takes the job off the
 * queue, and run returns once no helper still holds it.
 */
#include "engine/parallel.hpp"

#include "engine/base/decimal.hpp"

namespace wg {
namespace {

// Below this many items the hand-off costs more than it saves.
constexpr std::size_t minimumShared = 8;

}  // namespace

struct ParallelRunner::Job {
  std::size_t count;
  const std::function<void(std::size_t)>* item;
  std::atomic<std::size_t> next{0};
  unsigned helping = 0;  // guarded by mu_
};

ParallelRunner::ParallelRunner(unsigned helpers) {
  for (unsigned i = 0; i < helpers; ++i) threads_.emplace_back([this] { help(); });
}

ParallelRunner::~ParallelRunner() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

std::optional<unsigned> ParallelRunner::helpersFromText(std::string_view text) {
  std::optional<unsigned> helpers = parseDecimal<unsigned>(text);
  if (helpers && *helpers > maxHelpers) return std::nullopt;
  return helpers;
}

std::size_t ParallelRunner::work(Job& job) {
  std::size_t ran = 0;
  // Each fetch_add hands out a different index: with a count of 8, the threads draw 0 to 7 once
  // each, and a draw of 8 or more ends that thread's loop.
  for (std::size_t i; (i = job.next.fetch_add(1)) < job.count; ++ran) {
    (*job.item)(i);
  }
  return ran;
}

void ParallelRunner::run(std::size_t count, const std::function<void(std::size_t)>& item) {
  if (threads_.empty() || count < minimumShared) {
    for (std::size_t i = 0; i < count; ++i) item(i);
    return;
  }
  Job job;
  job.count = count;
  job.item = &item;
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(&job);
  }
  wake_.notify_all();
  work(job);
  std::unique_lock lock(mu_);
  // Helpers may still hold the job: it lives on this stack until they let go.
  std::erase(jobs_, &job);
  finished_.wait(lock, [&] { return job.helping == 0; });
}

void ParallelRunner::help() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    Job* job = jobs_.front();
    // Counted before the unlock, so run cannot see zero and drop the job while this helper uses
    // it.
    ++job->helping;
    lock.unlock();
    itemsOnHelpers_.fetch_add(work(*job), std::memory_order_relaxed);
    lock.lock();
    std::erase(jobs_, job);
    if (--job->helping == 0) finished_.notify_all();
  }
}

}  // namespace wg
