/*
 * Runs tasks that other threads post on one main thread until an exit task sets the flag, then
 * closes the window and fires the exit event. Events go to a sink that can be swapped at any time,
 * and request_close asks the close handler before it queues exit code zero.
 */
#include "shell/app.hpp"

#include <cstdlib>
#include <exception>
#include <string>

#include "base/diag.hpp"

namespace shell {

App::App(Folders folders) : folders_(std::move(folders)) {}

void App::fatal_unregistered(const char* type) {
  base::diag(std::string("shell: state used before it was registered: ") + type);
  std::abort();
}

void App::emit(std::string_view name, const nlohmann::ordered_json& payload) {
  EventSink sink;
  {
    std::lock_guard lock(sink_mu_);
    // The sink is copied under the lock and called outside it, so a sink that emits again or
    // installs a new sink does not deadlock on the mutex.
    sink = sink_;
  }
  if (sink) sink(name, payload);
}

void App::set_event_sink(EventSink sink) {
  std::lock_guard lock(sink_mu_);
  sink_ = std::move(sink);
}

void App::post(std::function<void()> task) {
  std::lock_guard lock(loop_mu_);
  tasks_.push_back(std::move(task));
  loop_cv_.notify_one();
}

void App::exit(int code) {
  // Queued behind what is already waiting, so requests sent before a quit are still answered.
  post([this, code] {
    std::lock_guard lock(loop_mu_);
    if (!exit_requested_) {
      exit_requested_ = true;
      exit_code_ = code;
    }
  });
}

bool App::on_main_thread() const { return main_thread_.load() == std::this_thread::get_id(); }

int App::run_loop() {
  main_thread_.store(std::this_thread::get_id());
  if (run_event_handler_) run_event_handler_(*this, RunEvent::Ready);
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(loop_mu_);
      loop_cv_.wait(lock, [&] { return !tasks_.empty(); });
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    base::run_guarded("shell: a main-loop task failed", task);
    std::lock_guard lock(loop_mu_);
    // The flag is checked only after a task runs, so tasks queued behind the exit task are never
    // run.
    if (exit_requested_) break;
  }
  window_.close();
  try {
    if (run_event_handler_) run_event_handler_(*this, RunEvent::Exit);
  } catch (...) {
    base::diag("shell: the exit handler failed");
  }
  std::lock_guard lock(loop_mu_);
  return exit_code_;
}

void App::request_close() {
  if (window_.closed()) return;
  bool refuse = close_handler_ && close_handler_(*this, window_);
  if (refuse) return;
  window_.close();
  // The only window is gone: the event loop ends.
  exit(0);
}

}  // namespace shell
