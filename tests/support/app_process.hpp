#pragma once
// Drives the real binary over its stdio front end: commands and controls by id, events as they come. Every time-out
// is stretched by the test time scale (support/wait.hpp).
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"

namespace testing_support {

using namespace std::chrono_literals;

// The built application (VELMORAK_BUILD_DIR is set for every test by CMake).
std::filesystem::path velmorak_binary();

class AppProcess {
 public:
  // Starts `velmorak --control=stdio <args...>` with the given extra environment.
  explicit AppProcess(std::vector<std::string> args = {},
                      std::vector<std::pair<std::string, std::string>> env = {});
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  // The whole answer line ({"id":..,"ok":..} or {"id":..,"err":..}); null JSON on time-out.
  nlohmann::json command(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object(),
                         std::chrono::milliseconds timeout = 10s);
  nlohmann::json control(const std::string& name, const nlohmann::json& args = nlohmann::json::object(),
                         std::chrono::milliseconds timeout = 10s);
  // Sends a line as it is (for raw requests); answers its id.
  int send_raw(nlohmann::json request);
  // Sends one line of text exactly as given (a newline is added); its answer is waited for by the id it holds.
  void send_line(std::string_view line);
  nlohmann::json wait_answer(int id, std::chrono::milliseconds timeout = 10s);

  // The first event of that name not yet taken, waiting up to `timeout`.
  std::optional<nlohmann::json> wait_event(const std::string& name, std::chrono::milliseconds timeout = 10s);
  // Every event of that name seen so far (taken or not).
  std::vector<nlohmann::json> events(const std::string& name);

  // The next file dialog the application opened ({"id", "kind", "filter"}), waiting up to `timeout`.
  std::optional<nlohmann::json> wait_dialog(std::chrono::milliseconds timeout = 10s);

  void close_stdin();
  // The exit code once the process ended (-1 after a signal), or none after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s);
  pid_t pid() const { return child_.pid(); }
  // Everything the process wrote to standard error so far.
  std::string stderr_text();
  // Waits until standard error holds `text`; false after `timeout` or once the process closed it.
  bool wait_stderr(const std::string& text, std::chrono::milliseconds timeout = 10s);

 private:
  void read_stdout();
  void read_stderr();

  base::Child child_;
  std::thread out_reader_, err_reader_;
  std::mutex mu_;
  std::mutex write_mu_;  // keeps a line and its newline together
  std::condition_variable cv_;
  std::vector<nlohmann::json> answers_;
  std::vector<nlohmann::json> all_events_;
  std::deque<nlohmann::json> pending_events_;
  std::deque<nlohmann::json> dialogs_;
  std::string stderr_;
  bool out_closed_ = false;
  bool err_closed_ = false;
  std::optional<int> exit_code_;
  int next_id_ = 1;
};

}  // namespace testing_support
