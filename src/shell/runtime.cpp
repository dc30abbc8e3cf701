#include "shell/runtime.hpp"

#include <exception>
#include <string>

#include "base/diag.hpp"

namespace shell {

Runtime::Runtime(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

Runtime::~Runtime() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return threads_ == 0; });
}

void Runtime::spawn(std::function<void()> task) {
  std::unique_lock lock(mu_);
  queue_.push_back(std::move(task));
  if (idle_ == 0 && threads_ < max_threads_) {
    try {
      std::thread(&Runtime::worker, this).detach();
      ++threads_;
    } catch (const std::exception& e) {
      // The task waits in the queue for a thread that is already running.
      base::diag(std::string("shell: could not start a task thread: ") + e.what());
    }
  }
  cv_.notify_one();
}

void Runtime::worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      cv_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      base::diag(std::string("shell: a task failed: ") + e.what());
    } catch (...) {
      base::diag("shell: a task failed");
    }
    lock.lock();
  }
  --threads_;
  cv_.notify_all();
}

bool spawn_detached(const char* area, std::function<void()> body) {
  try {
    std::thread([area, body = std::move(body)] {
      try {
        body();
      } catch (const std::exception& e) {
        base::diag(std::string(area) + ": a thread failed: " + e.what());
      } catch (...) {
        base::diag(std::string(area) + ": a thread failed");
      }
    }).detach();
    return true;
  } catch (const std::exception& e) {
    base::diag(std::string(area) + ": could not start a thread: " + e.what());
    return false;
  }
}

}  // namespace shell
