#pragma once
// Child processes: an argument vector, never a shell string; standard input from /dev/null unless a pipe is asked
// for; standard error captured; every child reaped. Our own descriptors are close-on-exec, so a child inherits
// only its three standard streams.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace base {

struct Command {
  Command() = default;
  Command(std::filesystem::path program_, std::vector<std::string> args_ = {})
      : program(std::move(program_)), args(std::move(args_)) {}

  std::filesystem::path program;  // a bare name is looked up on the search path
  std::vector<std::string> args;  // without the program name
  std::optional<std::filesystem::path> cwd;
  std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) our environment
  bool stdin_pipe = false;
  bool capture_stdout = true;  // else /dev/null
  bool capture_stderr = true;  // else /dev/null
};

struct Output {
  bool exited = false;  // ended by exit(); else by a signal
  int code = -1;        // exit code, or the signal number when !exited
  bool timed_out = false;
  std::string out;
  std::string err;

  bool success() const { return exited && code == 0 && !timed_out; }
};

// Runs to the end, collecting both outputs; past `timeout` the child is killed and reaped (timed_out is set).
// Fails with the system's text when the program cannot be started.
Result<Output> run(const Command& command, std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                   std::size_t output_limit = 64u << 20);

// A running child that we own until it is reaped.
class Child {
 public:
  static Result<Child> spawn(const Command& command);

  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child still running when its handle goes away is killed and reaped, so none outlives its owner.
  ~Child();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  // Writes to the child's standard input; false when it is closed or the child has gone (never SIGPIPE).
  bool write_stdin(std::string_view data);
  void close_stdin();
  // The read ends of the captured outputs, or -1. The caller may read them on threads of its own.
  int stdout_fd() const { return out_fd_; }
  int stderr_fd() const { return err_fd_; }

  // Non-blocking: the exit once it happened (the child is then reaped and no longer ours).
  std::optional<Output> try_wait();
  Output wait();
  // Sends SIGKILL while the child is still ours; then reaps it.
  Output kill();
  // Sends SIGKILL while the child is still ours, without waiting: a process in uninterruptible disk I/O ends only
  // once that I/O returns, so the caller reaps it (try_wait, wait) where waiting holds up nothing else.
  void send_kill();
  // How many bytes the child has read so far, all its inputs together (from /proc); none once it is reaped or
  // where the system does not tell.
  std::optional<std::uint64_t> bytes_read() const;

 private:
  void close_fds();
  Output reaped(int status);

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

}  // namespace base
