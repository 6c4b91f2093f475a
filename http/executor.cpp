/*
 * Feeds posted jobs to a fixed set of threads through one mutex-guarded queue, which each thread
 * co-owns and empties before it returns on stopping.
 */
#include "http/executor.hpp"

namespace http {

Executor::Executor(size_t threads) {
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([queue = queue_] { run(queue); });
}

Executor::~Executor() {
  {
    std::lock_guard<std::mutex> hold(queue_->mu);
    queue_->stopping = true;
  }
  queue_->queued.notify_all();
  for (auto& thread : threads_) {
    // A thread cannot join itself; its own share of the queue lets it run on detached.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

void Executor::post(std::function<void()> work) {
  bool wake;
  {
    std::lock_guard<std::mutex> hold(queue_->mu);
    queue_->jobs.push_back(std::move(work));
    wake = queue_->idle > 0;
  }
  // A busy thread takes the job when it is done; waking costs a system call.
  if (wake) queue_->queued.notify_one();
}

void Executor::run(const std::shared_ptr<Queue>& queue) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> hold(queue->mu);
      ++queue->idle;
      queue->queued.wait(hold, [&] { return queue->stopping || !queue->jobs.empty(); });
      --queue->idle;
      // No job here means stopping, so work already queued runs first.
      if (queue->jobs.empty()) return;
      job = std::move(queue->jobs.front());
      queue->jobs.pop_front();
    }
    // Runs unlocked, so a job may post more or destroy the executor.
    job();
  }
}

}  // namespace http
