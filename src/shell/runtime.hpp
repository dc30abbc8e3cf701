#pragma once
// The task runtime: asynchronous commands and background work run on pooled threads. The pool grows when every
// thread is busy, so a task may block (the blocking pool and the task pool are one here).
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/result.hpp"

namespace shell {

class Runtime {
 public:
  // Starts `entry` on a new detached thread; the system's error text when it refuses. Tests replace it.
  using ThreadStart = std::function<base::Status(std::function<void()> entry)>;
  static base::Status start_thread(std::function<void()> entry);

  explicit Runtime(std::size_t max_threads = 64, ThreadStart start = start_thread);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // Hands `task` to an idle thread, or to a new one while there are fewer than the maximum; past the maximum it
  // waits for the next thread to come free. When a new thread is needed and the system refuses it, the task is
  // dropped and the answer is the system's error text: a task never waits for a thread that will not come.
  base::Status spawn(std::function<void()> task);

 private:
  void worker();

  const std::size_t max_threads_;
  const ThreadStart start_;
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
