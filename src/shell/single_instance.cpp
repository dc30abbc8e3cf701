/*
 * Keeps one process per user. The first caller of acquire holds an exclusive flock in a private
 * folder and listens on a Unix socket from a detached thread. There each same-user connection is
 * read as one JSON message, answered "ok" and handed to the callback. A later caller fails the
 * lock, connects, sends its arguments and working folder, shuts its writing side and waits for
 * "ok". Any setup failure answers true, and the process runs without the guard.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/diag.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/ours.hpp"
#include "base/text.hpp"
#include "shell/runtime.hpp"

namespace shell {

namespace {

// Bounds read_all on both sides: the launch message the first instance takes, and the answer the
// later launch waits for.
constexpr std::size_t kMaxMessage = 256 * 1024;
constexpr int kPeerDeadlineMs = 2000;

bool make_address(const std::filesystem::path& socket, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = socket.native();
  // sun_path must hold the path plus its terminating NUL, so a path of exactly sizeof sun_path
  // bytes is already too long.
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// The folder must be ours and private, so nobody else can place or reach the socket.
bool private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  // lstat does not follow a symbolic link at the folder's name, so such a link fails the S_ISDIR
  // test.
  if (::lstat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
  return true;
}

// Frees the socket's name for listening. A socket there was left by an earlier run that ended without removing it
// and goes; anything else at the name (a file of the user's, a link) is set aside, never deleted.
void free_socket_name(const std::filesystem::path& dir, const std::string& name) {
  auto folder = base::Dir::open(dir);
  if (!folder) return;
  auto there = folder->entry(name);
  if (!there) return;
  if (S_ISSOCK(there->st_mode)) {
    (void)folder->unlink(name);
    return;
  }
  if (auto aside = base::set_aside(*folder, name))
    base::diag("shell: what stood at the single-instance socket's name is kept as " + *aside);
}

bool send_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a peer that has closed into an error rather than a SIGPIPE that would end
    // the process.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until the peer closes its writing side, within the deadline and the size limit.
bool read_all(int fd, std::string& out) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerDeadlineMs);
  char buf[4096];
  for (;;) {
    // Recomputed on each turn so one deadline covers the whole message: after 1500 ms spent, the
    // next poll waits at most 500.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // Zero bytes means the peer shut its writing side, the only way a message counts as complete;
    // hence the later launch's shutdown(SHUT_WR).
    if (n == 0) return true;
    if (out.size() + static_cast<std::size_t>(n) > kMaxMessage) return false;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Handles one connection at a time, so a slow peer can delay the next by up to the two-second
// deadline.
void serve(int listen_fd, SingleInstance::Callback callback) {
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      base::diag(std::string("shell: single-instance listener stopped: ") + std::strerror(errno));
      return;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    std::string message;
    // A peer of another user, or one whose credentials cannot be read, is closed without being
    // read or answered.
    bool ours = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
    if (ours && read_all(fd, message)) {
      if (auto launch = read_second_launch(message)) {
        // Answered before the callback runs, so the later launch can exit without waiting. A
        // message that is not a JSON object gets no answer, and the later launch tries again.
        send_all(fd, "ok");
        callback(std::move(*launch));
      }
    }
    ::close(fd);
  }
}

}  // namespace

std::optional<SecondLaunch> read_second_launch(std::string_view message) {
  auto doc = base::json::parse_strict(message);
  if (!doc || !doc->is_object()) return std::nullopt;
  SecondLaunch launch;
  const auto& j = *doc;
  if (auto it = j.find("args"); it != j.end() && it->is_array()) {
    for (const auto& a : *it) {
      if (a.is_string()) launch.args.push_back(a.get<std::string>());
    }
  }
  if (auto it = j.find("cwd"); it != j.end() && it->is_string()) launch.cwd = it->get<std::string>();
  return launch;
}

std::filesystem::path SingleInstance::default_dir(const std::string& identifier) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/')
    return std::filesystem::path(runtime) / identifier;
  return std::filesystem::path("/tmp") / (identifier + "-" + std::to_string(::getuid()));
}

bool SingleInstance::acquire(const std::filesystem::path& dir, const std::vector<std::string>& args,
                             Callback callback) {
  if (!private_dir(dir)) {
    base::diag("shell: no private folder for the single-instance guard; running without it");
    return true;
  }
  auto socket_path = dir / "instance.sock";
  sockaddr_un addr{};
  if (!make_address(socket_path, addr)) {
    base::diag("shell: the single-instance socket path is too long; running without it");
    return true;
  }
  // The first instance holds the lock for its whole life; whoever gets it listens, everyone else hands over.
  auto lock_path = dir / "instance.lock";
  // O_NOFOLLOW refuses a symbolic link at the lock's name. When the lock is won the descriptor
  // stays open, keeping the flock until the process ends.
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) {
    base::diag("shell: no single-instance lock; running without the guard");
    return true;
  }
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
    // Only the lock holder runs this, so a later launch never removes the socket a running
    // instance listens on; bind would fail on a name still taken.
    free_socket_name(dir, socket_path.filename().native());
    int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd >= 0 && ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(lfd, 16) == 0) {
      listen_fd_ = lfd;
      spawn_detached("shell", [lfd, callback = std::move(callback)] { serve(lfd, callback); });
      return true;
    }
    if (lfd >= 0) ::close(lfd);
    base::diag("shell: could not listen for later launches");
    return true;
  }
  ::close(lock_fd);
  // The first instance may still be starting: give it a moment to listen.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      nlohmann::json message;
      message["args"] = nlohmann::json::array();
      // lossy_utf8 keeps the dump from throwing on arguments that are not valid UTF-8.
      for (const auto& a : args) message["args"].push_back(base::lossy_utf8(a));
      std::error_code ec;
      message["cwd"] = base::lossy_utf8(std::filesystem::current_path(ec).native());
      bool sent = send_all(fd, message.dump());
      ::shutdown(fd, SHUT_WR);
      std::string ack;
      // Only the exact answer "ok" counts; anything else, a timeout included, leads to another
      // attempt.
      bool acked = sent && read_all(fd, ack) && ack == "ok";
      ::close(fd);
      if (acked) return false;
    } else {
      ::close(fd);
    }
    ::usleep(100 * 1000);
  }
  // Reached after 50 attempts 100 ms apart, plus any time spent waiting for answers; the process
  // then runs alongside the other.
  base::diag("shell: the running instance does not answer; starting anyway");
  return true;
}

}  // namespace shell
