#include "base/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fs.hpp"

namespace base {

// MSG_NOSIGNAL makes writing to a closed peer fail with an error instead of raising SIGPIPE; a
// send of zero bytes counts as failure, so the loop cannot spin.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Port 0 lets the system pick a free port, which getsockname reads back so that the listener
// reports the port actually bound.
Result<LoopbackListener> LoopbackListener::open(std::uint16_t port, ListenOptions options) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (options.nonblocking ? SOCK_NONBLOCK : 0), 0));
  if (!fd) return fail(errno_text(errno));
  if (options.reuse_address) {
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), options.backlog) != 0)
    return fail(errno_text(errno));
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(errno_text(errno));
  return LoopbackListener(std::move(fd), ntohs(addr.sin_port));
}

std::variant<Fd, AcceptError> LoopbackListener::accept() {
  int conn = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
  if (conn >= 0) return Fd(conn);
  switch (errno) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
      return AcceptError::Retry;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptError::Exhausted;
    default:
      return AcceptError::Failed;
  }
}

Result<Connection> Connection::open(Fd fd, ConnectionLimits limits) {
  int flags = ::fcntl(fd.get(), F_GETFL);
  // O_NONBLOCK is cleared so that SO_RCVTIMEO and SO_SNDTIMEO bound each blocking receive and
  // send.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno_text(errno));
  timeval tv{};
  // Example: a read_timeout of 2500 ms becomes 2 s and 500000 µs.
  tv.tv_sec = static_cast<time_t>(limits.read_timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limits.read_timeout.count() % 1000) * 1000);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    return fail(errno_text(errno));
  return Connection(std::move(fd), limits);
}

// Each poll waits the lesser of the time left to deadline_ and the read time-out. A poll that ran
// the full read time-out with no data fails; a shorter one means the deadline was reached, which
// the next pass turns into Failed. Example: with 300 ms left and a 1000 ms time-out, the poll
// waits 300 ms, then the deadline check ends the read.
Connection::Read Connection::read_some(std::string& buf, std::size_t max) {
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline_) return Read::Failed;
    // Rounded up, so that a wait never ends before the deadline it stands for.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now);
    auto wait = std::min(left, limits_.read_timeout);
    pollfd p{fd_.get(), POLLIN, 0};
    // The wait is at least 1 ms, because a zero time-out would make poll return at once.
    int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(1, wait.count())));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Read::Failed;
    }
    if (r == 0) {
      if (wait == limits_.read_timeout) return Read::Failed;  // the read time-out
      continue;                                              // the deadline, checked above
    }
    const std::size_t had = buf.size();
    // The buffer grows by `max` for recv to write into, then is cut back to the bytes actually
    // read, or to its old size on error.
    buf.resize(had + max);
    ssize_t n = ::recv(fd_.get(), buf.data() + had, max, 0);
    buf.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Read::Failed;
    }
    // A read of zero bytes means the peer has closed its side.
    return n == 0 ? Read::End : Read::Data;
  }
}

void Connection::close_after_reply(std::chrono::milliseconds linger, std::size_t drain_limit) {
  ::shutdown(fd_.get(), SHUT_WR);
  const auto end = Clock::now() + linger;
  char buf[4096];
  for (std::size_t drained = 0; drained < drain_limit;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
  fd_.reset();
}

}  // namespace base
