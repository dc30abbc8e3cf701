/*
 * Runs the application binary as a child process with its stdio control front end, sends JSON
 * request lines tagged with increasing ids, and sorts the JSON lines it prints into answers,
 * events and dialogs. Two reader threads, started in the constructor, fill shared queues and the
 * stderr text under `mu_` and wake waiters through `cv_`. `wait_answer`, `wait_event`,
 * `wait_dialog` and `wait_stderr` block on that variable until their item appears, the stream
 * closes or their scaled time-out passes. Writes take a separate mutex so lines from several
 * threads never interleave.
 */
#include "support/app_process.hpp"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "support/wait.hpp"

namespace testing_support {

std::filesystem::path velmorak_binary() {
  const char* dir = std::getenv("VELMORAK_BUILD_DIR");
  // Without the variable there is no path to the binary, so construction fails instead.
  if (dir == nullptr) throw std::runtime_error("VELMORAK_BUILD_DIR is not set");
  return std::filesystem::path(dir) / "src" / "velmorak";
}

AppProcess::AppProcess(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env) {
  base::Command c;
  c.program = velmorak_binary();
  c.args.push_back("--control=stdio");
  for (auto& a : args) c.args.push_back(std::move(a));
  c.env = std::move(env);
  c.stdin_pipe = true;
  auto child = base::Child::spawn(c);
  if (!child) throw std::runtime_error("cannot start velmorak: " + child.error());
  child_ = std::move(*child);
  // `child_` is assigned before the readers start because both read its descriptors.
  out_reader_ = std::thread([this] { read_stdout(); });
  err_reader_ = std::thread([this] { read_stderr(); });
}

AppProcess::~AppProcess() {
  close_stdin();
  // A process still running after 5 s (scaled) is killed; the joins come after, once its pipes
  // have ended and the readers have left their loops.
  if (!wait_exit(5s)) child_.kill();
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void AppProcess::read_stdout() {
  std::string pending;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(child_.stdout_fd(), buf, sizeof buf);
    // End of file (0) or a read error (negative) both end the reader and mark stdout closed.
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0, nl;
    while ((nl = pending.find('\n', start)) != std::string::npos) {
      // Parsing without exceptions turns a malformed line into a non-object, which the branches
      // below drop.
      auto line = nlohmann::json::parse(pending.substr(start, nl - start), nullptr, false);
      start = nl + 1;
      std::lock_guard lock(mu_);
      // An event goes to two lists: `all_events_` keeps it for `events()`, while `pending_events_`
      // is consumed by `wait_event`.
      if (line.is_object() && line.contains("event")) {
        all_events_.push_back(line);
        pending_events_.push_back(line);
      } else if (line.is_object() && line.contains("dialog")) {
        dialogs_.push_back(line["dialog"]);
      } else if (line.is_object()) {
        answers_.push_back(line);
      }
      cv_.notify_all();
    }
    // Keeps only the unfinished tail: after reading "a\nb", "a" is handled and "b" waits for the
    // next read.
    pending.erase(0, start);
  }
  std::lock_guard lock(mu_);
  out_closed_ = true;
  cv_.notify_all();
}

void AppProcess::read_stderr() {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(child_.stderr_fd(), buf, sizeof buf);
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    stderr_.append(buf, static_cast<std::size_t>(n));
    cv_.notify_all();
  }
  std::lock_guard lock(mu_);
  err_closed_ = true;
  cv_.notify_all();
}

bool AppProcess::wait_stderr(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The wait also ends when stderr closes, so the text is checked again.
  return cv_.wait_for(lock, scaled(timeout), [&] { return stderr_.find(text) != std::string::npos || err_closed_; }) &&
         stderr_.find(text) != std::string::npos;
}

int AppProcess::send_raw(nlohmann::json request) {
  int id;
  {
    std::lock_guard lock(mu_);
    // Ids start at 1 and are taken under `mu_` so concurrent senders never share one.
    id = next_id_++;
  }
  request["id"] = id;
  send_line(request.dump());
  return id;
}

void AppProcess::send_line(std::string_view line) {
  // Written as it is and then the newline: a copy of a line of many megabytes would cost more than sending it.
  std::lock_guard lock(write_mu_);
  child_.write_stdin(line);
  child_.write_stdin("\n");
}

nlohmann::json AppProcess::wait_answer(int id, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  nlohmann::json found;
  // Answers are never removed, so waiting again on an id returns the same line; on time-out or
  // closed output the result stays null JSON.
  cv_.wait_for(lock, scaled(timeout), [&] {
    for (const auto& a : answers_) {
      if (a.value("id", -1) == id) {
        found = a;
        return true;
      }
    }
    return out_closed_;
  });
  return found;
}

nlohmann::json AppProcess::command(const std::string& cmd, const nlohmann::json& args,
                                   std::chrono::milliseconds timeout) {
  return wait_answer(send_raw({{"cmd", cmd}, {"args", args}}), timeout);
}

nlohmann::json AppProcess::control(const std::string& name, const nlohmann::json& args,
                                   std::chrono::milliseconds timeout) {
  return wait_answer(send_raw({{"ctl", name}, {"args", args}}), timeout);
}

std::optional<nlohmann::json> AppProcess::wait_event(const std::string& name, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<nlohmann::json> found;
  cv_.wait_for(lock, scaled(timeout), [&] {
    for (auto it = pending_events_.begin(); it != pending_events_.end(); ++it) {
      if ((*it)["event"] == name) {
        found = (*it)["payload"];
        // Returning right after the erase keeps the invalidated iterator from being used.
        pending_events_.erase(it);
        return true;
      }
    }
    return out_closed_;
  });
  return found;
}

std::vector<nlohmann::json> AppProcess::events(const std::string& name) {
  std::lock_guard lock(mu_);
  std::vector<nlohmann::json> out;
  for (const auto& e : all_events_) {
    if (e["event"] == name) out.push_back(e["payload"]);
  }
  return out;
}

std::optional<nlohmann::json> AppProcess::wait_dialog(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, scaled(timeout), [&] { return !dialogs_.empty() || out_closed_; });
  if (dialogs_.empty()) return std::nullopt;
  auto d = dialogs_.front();
  dialogs_.pop_front();
  return d;
}

void AppProcess::close_stdin() { child_.close_stdin(); }

std::optional<int> AppProcess::wait_exit(std::chrono::milliseconds timeout) {
  // Once an exit has been seen, its code is returned without polling again.
  if (exit_code_) return exit_code_;
  auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
  for (;;) {
    if (auto done = child_.try_wait()) {
      // An end by signal is recorded as -1.
      exit_code_ = done->exited ? done->code : -1;
      return exit_code_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

std::string AppProcess::stderr_text() {
  std::lock_guard lock(mu_);
  return stderr_;
}

}  // namespace testing_support
