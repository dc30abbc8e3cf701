#include "shell/runtime.hpp"

#include <exception>
#include <string>
#include <system_error>

#include "base/diag.hpp"

namespace shell {

base::Status Runtime::start_thread(std::function<void()> entry) {
  try {
    std::thread(std::move(entry)).detach();
    return {};
  } catch (const std::system_error& e) {
    return base::fail(e.code().message());
  }
}

Runtime::Runtime(std::size_t max_threads, ThreadStart start)
    : max_threads_(max_threads == 0 ? 1 : max_threads), start_(std::move(start)) {}

Runtime::~Runtime() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return threads_ == 0; });
}

base::Status Runtime::spawn(std::function<void()> task) {
  std::unique_lock lock(mu_);
  queue_.push_back(std::move(task));
  // Idle threads that were woken but have not yet taken their task still count as idle: a task needs a new thread
  // whenever the queue holds more than the idle threads can take, or it would wait behind another, perhaps long,
  // task.
  if (queue_.size() > idle_ && threads_ < max_threads_) {
    if (auto started = start_([this] { worker(); }); !started) {
      queue_.pop_back();
      base::diag("shell: could not start a task thread: " + started.error());
      return started;
    }
    ++threads_;
  }
  cv_.notify_one();
  return {};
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
    base::run_guarded("shell: a task failed", task);
    lock.lock();
  }
  --threads_;
  cv_.notify_all();
}

bool spawn_detached(const char* area, std::function<void()> body) {
  try {
    std::thread([area, body = std::move(body)] { base::run_guarded(std::string(area) + ": a thread failed", body); })
        .detach();
    return true;
  } catch (const std::exception& e) {
    base::diag(std::string(area) + ": could not start a thread: " + e.what());
    return false;
  }
}

}  // namespace shell
