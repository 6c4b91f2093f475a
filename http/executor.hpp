// A few threads that carry out work which may block (a lock, a program, a
// body arriving slowly), so that the I/O thread never does. The threads
// start with the executor and stay until it is destroyed: their number does
// not follow the load.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace http {

class Executor {
 public:
  explicit Executor(size_t threads);
  // Runs the work already queued, then joins the threads.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues `work`, which runs on one of the threads; jobs start in order.
  void post(std::function<void()> work);

 private:
  void run();

  std::mutex mu_;
  std::condition_variable queued_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;  // threads waiting for a job
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace http
