#pragma once
// The application handle: shared state registry, main loop, task runtime, window model, event emitter and the
// shell services the product reaches through it. One App lives for the whole process; threads may keep a reference.
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "shell/dialogs.hpp"
#include "shell/folders.hpp"
#include "shell/runtime.hpp"
#include "shell/window.hpp"

namespace shell {

enum class RunEvent { Ready, ExitRequested, Exit };

class App {
 public:
  using EventSink = std::function<void(std::string_view name, const nlohmann::ordered_json& payload)>;
  using RunEventHandler = std::function<void(App&, RunEvent)>;
  // Answers true when the close must be refused (the window stays).
  using CloseHandler = std::function<bool(App&, Window&)>;

  explicit App(Folders folders);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // --- shared state, registered once at start-up and reached by type ---
  template <class T>
  void manage(std::shared_ptr<T> object, std::string name = typeid(T).name()) {
    std::lock_guard lock(states_mu_);
    if (states_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(object))).second)
      registered_.push_back(std::move(name));
  }
  // The names of the registered objects, in registration order.
  std::vector<std::string> registered() {
    std::lock_guard lock(states_mu_);
    return registered_;
  }
  // Using a state object that was never registered is a broken invariant: the process ends.
  template <class T>
  T& state() {
    T* p = try_state<T>();
    if (p == nullptr) fatal_unregistered(typeid(T).name());
    return *p;
  }
  template <class T>
  T* try_state() {
    std::lock_guard lock(states_mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  // --- events: never blocks; a missing sink drops the event ---
  // Payload keys go out in the order the record defines them.
  void emit(std::string_view name, const nlohmann::ordered_json& payload);
  void set_event_sink(EventSink sink);

  // --- main loop ---
  // Runs tasks on the calling (main) thread until exit; answers the exit code.
  int run_loop();
  void post(std::function<void()> task);
  // Ends the event loop from any thread; the exit event (recorder shutdown) runs on the main thread first.
  void exit(int code);
  bool on_main_thread() const;
  void set_run_event_handler(RunEventHandler handler) { run_event_handler_ = std::move(handler); }

  // --- task runtime for asynchronous commands and background work ---
  Runtime& runtime() { return runtime_; }

  // --- window ---
  Window& main_window() { return window_; }
  void set_close_handler(CloseHandler handler) { close_handler_ = std::move(handler); }
  // A close request for the main window, as the window system would send it (must run on the main thread).
  void request_close();

  const Folders& folders() const { return folders_; }
  Dialogs& dialogs() { return dialogs_; }

  // The process's command line, the program name first.
  void set_args(std::vector<std::string> args) { args_ = std::move(args); }
  const std::vector<std::string>& args() const { return args_; }

 private:
  [[noreturn]] static void fatal_unregistered(const char* type);

  Folders folders_;
  std::vector<std::string> args_;
  std::mutex states_mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::vector<std::string> registered_;

  std::mutex sink_mu_;
  EventSink sink_;

  std::mutex loop_mu_;
  std::condition_variable loop_cv_;
  std::deque<std::function<void()>> tasks_;
  bool exit_requested_ = false;
  int exit_code_ = 0;
  std::atomic<std::thread::id> main_thread_{};

  RunEventHandler run_event_handler_;
  CloseHandler close_handler_;
  Window window_{"main"};
  Dialogs dialogs_;
  Runtime runtime_;
};

}  // namespace shell
