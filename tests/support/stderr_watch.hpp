#pragma once
// Collects what this process writes to its standard error while it lives, and waits for a text to appear there.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "support/wait.hpp"

namespace testing_support {

class StderrWatch {
 public:
  StderrWatch();
  ~StderrWatch();
  StderrWatch(const StderrWatch&) = delete;
  StderrWatch& operator=(const StderrWatch&) = delete;

  // True once `text` was written, false when the scaled `limit` passed first.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = 20s);
  std::string text();

 private:
  void read();
  int saved_fd_ = -1;
  int read_fd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  std::atomic<bool> stopping_{false};
  std::thread reader_;
};

}  // namespace testing_support
