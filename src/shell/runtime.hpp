#pragma once
// The task runtime: asynchronous commands and background work run on pooled threads. The pool grows when every
// thread is busy, so a task may block (the blocking pool and the task pool are one here).
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace shell {

class Runtime {
 public:
  explicit Runtime(std::size_t max_threads = 64);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  void spawn(std::function<void()> task);

 private:
  void worker();

  const std::size_t max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// Starts a detached thread whose entry catches everything; answers false (with a diagnostic) when the system refuses.
bool spawn_detached(const char* area, std::function<void()> body);

}  // namespace shell
