// Threads that carry out work which may block (a lock, a program, a body
// arriving slowly), so that the I/O thread never does. The threads start
// with the executor and stay until it is destroyed: their number does not
// follow the load. With one thread an executor is a serial lane: its jobs
// run one at a time, each to its end, in the order they were posted.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace http {

class Executor {
 public:
  explicit Executor(size_t threads);
  // Runs the work already queued, then joins the threads. Destroyed by a job
  // of its own (the job dropped the last owner), that thread finishes the
  // queue unjoined.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues `work`, which runs on one of the threads; jobs start in order.
  // Safe from any thread.
  void post(std::function<void()> work);

 private:
  // What the threads share; each holds it, so it outlives the executor.
  struct Queue {
    std::mutex mu;
    std::condition_variable queued;
    std::deque<std::function<void()>> jobs;
    size_t idle = 0;  // threads waiting for a job
    bool stopping = false;
  };
  static void run(const std::shared_ptr<Queue>& queue);

  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  std::vector<std::thread> threads_;
};

}  // namespace http
