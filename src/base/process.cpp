/*
 * Starts child processes with posix_spawn and owns them until they are reaped. Child::spawn makes
 * close-on-exec pipes only for the streams asked for, points every other standard stream at
 * /dev/null, and resets the child's signal mask and handlers; the parent keeps only the far end of
 * each pipe. Reaping through waitpid clears the pid, so a later kill never aims at a reused
 * process id. run drives a Child by polling both output pipes until they close or the deadline
 * passes, then reaps, killing it if time ran out.
 */
#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "base/fs.hpp"

extern char** environ;

namespace base {

namespace {

// Both ends stay -1 until a pipe is made, so the cleanup in spawn can close all six ends of the
// three pipes whether or not they were opened.
struct Pipe {
  int read = -1;
  int write = -1;
};

// Both ends are close-on-exec; the copies that dup2 places on the child's standard descriptors do
// not carry the flag, so only those reach the program.
bool make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read = fds[0];
  p.write = fds[1];
  return true;
}

// Resets the descriptor to -1, so closing twice is harmless.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Merges our environment with the command's pairs in a map: a name in c.env replaces ours, entries
// without '=' are dropped, and the result comes out sorted by name. Example: environ holds
// PATH=/bin and c.env holds {"PATH", "/x"}, so the child gets PATH=/x.
std::vector<std::string> environment(const Command& c) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : c.env) vars[k] = v;
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

Result<Child> Child::spawn(const Command& command) {
  Pipe in, out, err;
  auto cleanup = [&] {
    for (int* fd : {&in.read, &in.write, &out.read, &out.write, &err.read, &err.write}) close_fd(*fd);
  };
  if ((command.stdin_pipe && !make_pipe(in)) || (command.capture_stdout && !make_pipe(out)) ||
      (command.capture_stderr && !make_pipe(err))) {
    // errno is saved first because the closes in cleanup may overwrite it.
    int e = errno;
    cleanup();
    return fail(errno_text(e));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (command.stdin_pipe) {
    posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (command.capture_stdout) {
    posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (command.capture_stderr) {
    posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // The directory change happens in the child before exec; our own working directory is unchanged.
  if (command.cwd) posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());

  // The child starts with default signal handling and no blocked signals, whatever this process set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Without these flags the mask and default set above would be ignored by posix_spawn.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // argv_store owns the strings that argv points into, so it must live until posix_spawn returns.
  std::vector<std::string> argv_store;
  argv_store.push_back(command.program.native());
  for (const auto& a : command.args) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_store = environment(command);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // A name with no slash is searched on the path with posix_spawnp; "ls" is searched, "./ls" is
  // taken as given.
  bool search = command.program.native().find('/') == std::string::npos;
  int rc = search ? posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data())
                  : posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself instead of setting errno, hence rc is passed on.
  if (rc != 0) {
    cleanup();
    return fail(errno_text(rc));
  }
  // Our copies of the child's ends must close: while we held the write end of an output pipe,
  // reads would never see end of file after the child exits.
  close_fd(in.read);
  close_fd(out.write);
  close_fd(err.write);
  Child c;
  c.pid_ = pid;
  c.in_fd_ = in.write;
  c.out_fd_ = out.read;
  c.err_fd_ = err.read;
  return c;
}

// The source is left holding -1 everywhere, so its destructor neither kills nor closes anything.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      in_fd_(std::exchange(o.in_fd_, -1)),
      out_fd_(std::exchange(o.out_fd_, -1)),
      err_fd_(std::exchange(o.err_fd_, -1)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // A child already owned here is killed and reaped before the other one is taken over.
    if (running()) kill();
    close_fds();
    pid_ = std::exchange(o.pid_, -1);
    in_fd_ = std::exchange(o.in_fd_, -1);
    out_fd_ = std::exchange(o.out_fd_, -1);
    err_fd_ = std::exchange(o.err_fd_, -1);
  }
  return *this;
}

Child::~Child() {
  if (running()) kill();
  close_fds();
}

void Child::close_fds() {
  close_fd(in_fd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
}

bool Child::write_stdin(std::string_view data) {
  if (in_fd_ < 0) return false;
  // A child that has gone makes the write fail with EPIPE. SIGPIPE is blocked for this thread while writing and a
  // signal raised here is taken back, so a gone child never ends us even where SIGPIPE is not ignored.
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  bool ok = true;
  bool broken = false;
  while (!data.empty()) {
    ssize_t n = ::write(in_fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes is treated as a failure too, so the loop cannot spin.
    if (n <= 0) {
      broken = n < 0 && errno == EPIPE;
      ok = false;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // Only a SIGPIPE that this call made pending is taken back: when SIGPIPE was already blocked
  // beforehand, a pending one may belong to the caller and is left alone. The zero time-out makes
  // sigtimedwait take it without waiting.
  if (broken && !sigismember(&old, SIGPIPE)) {
    const timespec now{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

void Child::close_stdin() { close_fd(in_fd_); }

Output Child::reaped(int status) {
  // Clearing the pid first makes running() false, so nothing later can signal a process id the
  // system has given to someone else. The output pipes stay open for the caller to drain.
  pid_ = -1;
  close_fd(in_fd_);
  Output o;
  if (WIFEXITED(status)) {
    o.exited = true;
    o.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    o.code = WTERMSIG(status);
  }
  return o;
}

std::optional<Output> Child::try_wait() {
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  // Answers nothing both while the child still runs and when waitpid fails.
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) return reaped(status);
  return std::nullopt;
}

Output Child::wait() {
  if (pid_ <= 0) return {};
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return reaped(0);
  }
  return reaped(status);
}

Output Child::kill() {
  if (pid_ <= 0) return {};
  // SIGKILL cannot be caught, so the wait that follows is short unless the child is held in
  // uninterruptible I/O.
  send_kill();
  return wait();
}

void Child::send_kill() {
  // Only a child we have not reaped yet can be signalled, so the pid cannot name a stranger.
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

std::optional<std::uint64_t> Child::bytes_read() const {
  if (pid_ <= 0) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid_) + "/io";
  // Fails for a child whose /proc entry is gone or cannot be read; one read of up to 1023 bytes is
  // enough to reach the first line.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // The first line is "rchar: <count>".
  std::uint64_t count = 0;
  const char* p = std::strstr(buf, "rchar:");
  if (p == nullptr) return std::nullopt;
  p += 6;
  while (*p == ' ') ++p;
  // At least one digit must follow the label.
  if (*p < '0' || *p > '9') return std::nullopt;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const std::uint64_t digit = static_cast<std::uint64_t>(*p - '0');
    // Rejects a count that would overflow: count * 10 + digit fits exactly when count <=
    // (UINT64_MAX - digit) / 10.
    if (count > (UINT64_MAX - digit) / 10) return std::nullopt;
    count = count * 10 + digit;
  }
  return count;
}

Result<Output> run(const Command& command, std::optional<std::chrono::milliseconds> timeout, std::size_t limit) {
  VEL_TRY(Child child, Child::spawn(command));
  // With no pipe asked for this does nothing; with one, the child sees end of file at once on
  // standard input.
  child.close_stdin();
  std::string out, err;
  auto deadline = timeout ? std::optional(std::chrono::steady_clock::now() + *timeout) : std::nullopt;
  bool timed_out = false;
  // A stream's slot becomes -1 once it ends; each round rebuilds the poll set from the streams
  // still open, and `which` maps a poll slot back to its stream.
  int fds[2] = {child.stdout_fd(), child.stderr_fd()};
  std::string* sinks[2] = {&out, &err};
  char buf[65536];
  for (;;) {
    pollfd p[2];
    int n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0) {
        p[n] = {fds[i], POLLIN, 0};
        which[n++] = i;
      }
    }
    // Both streams ended, or neither was captured: go on to reap.
    if (n == 0) break;
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      // duration_cast truncates, so 2.7 ms left becomes 2; the extra millisecond makes poll wake
      // at or after the deadline instead of just before it.
      wait_ms = static_cast<int>(left.count()) + 1;
    }
    int r = ::poll(p, static_cast<nfds_t>(n), wait_ms);
    if (r < 0 && errno == EINTR) continue;
    // A poll failure other than EINTR stops reading; the child is still reaped below.
    if (r < 0) break;
    for (int k = 0; k < n; ++k) {
      if (p[k].revents == 0) continue;
      int i = which[k];
      // One read per ready stream per round; a hang-up also sets revents, and the read then
      // returns 0.
      ssize_t got = ::read(fds[i], buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        fds[i] = -1;  // the child's end is closed; Child closes our end
        continue;
      }
      // Output past the limit is still read and dropped, so the child never stalls on a full pipe.
      // Example: limit 10, 8 bytes held, 5 read: 2 are kept.
      if (sinks[i]->size() < limit) sinks[i]->append(buf, static_cast<std::size_t>(std::min<std::size_t>(got, limit - sinks[i]->size())));
    }
  }
  Output o;
  if (timed_out) {
    o = child.kill();
    o.timed_out = true;
  } else if (deadline) {
    // Outputs closed; the child should end at once, but never wait past the deadline for it.
    for (;;) {
      if (auto done = child.try_wait()) {
        o = *done;
        break;
      }
      if (std::chrono::steady_clock::now() >= *deadline) {
        o = child.kill();
        o.timed_out = true;
        break;
      }
      ::usleep(2000);
    }
  } else {
    // No time-out: waits as long as the child takes.
    o = child.wait();
  }
  o.out = std::move(out);
  o.err = std::move(err);
  return o;
}

}  // namespace base
