/*
 * Fixed worker threads drain one first-in, first-out queue. post() adds a job under mu_, and
 * run(), the loop of each thread, takes it out under the same lock.
 */
#include "http/executor.hpp"

namespace http {

Executor::Executor(size_t threads) {
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

Executor::~Executor() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    stopping_ = true;
  }
  queued_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void Executor::post(std::function<void()> work) {
  bool wake;
  {
    std::lock_guard<std::mutex> hold(mu_);
    jobs_.push_back(std::move(work));
    wake = idle_ > 0;
  }
  // A busy thread takes the job when it is done; waking costs a system call.
  if (wake) queued_.notify_one();
}

void Executor::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> hold(mu_);
      ++idle_;
      queued_.wait(hold, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      // Tests the queue, not stopping_, so jobs still queued at shutdown run first.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // The lock is released here; an exception escaping the job would terminate the process.
    job();
  }
}

}  // namespace http
