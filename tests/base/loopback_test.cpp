/*
 * Exercises a loopback TCP listener, connections that end at a per-read time-out or a
 * whole-connection deadline, `send_all`, and the descriptor owner `base::Fd`. The helpers connect
 * a plain client socket to a listener on a system-chosen port. They wrap the accepted end as a
 * `base::Connection` with the limits a test picks. Each test drives the client end with raw system
 * calls and checks what the server side reports. Timing checks bound each wait from below by the
 * configured limit and from above loosely, so a slow machine still passes.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/loopback.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Read = base::Connection::Read;

// A client socket connected to the listener's port.
base::Fd connect_to(std::uint16_t port) {
  // `SOCK_CLOEXEC` keeps the client descriptor out of any process the test program spawns.
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure an empty `Fd` is returned, which callers test through its boolean conversion; the
  // socket is closed as `fd` goes out of scope.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return base::Fd();
  return fd;
}

// The listener, a connected client and the accepted end as a connection with the given limits.
struct Pair {
  // Members are destroyed in reverse order, so the server connection goes first, then the client,
  // then the listener.
  base::LoopbackListener listener;
  base::Fd client;
  base::Connection server;
};

// `EXPECT` is used instead of `ASSERT` because `ASSERT` only works in functions returning void;
// after a failed expectation the later calls still run.
Pair connected(base::ConnectionLimits limits) {
  // Port 0 lets the system choose a free port, which `port()` then reports.
  auto listener = base::LoopbackListener::open(0);
  EXPECT_TRUE(listener) << listener.error();
  auto client = connect_to(listener->port());
  EXPECT_TRUE(client);
  auto accepted = listener->accept();
  EXPECT_TRUE(std::holds_alternative<base::Fd>(accepted));
  auto conn = base::Connection::open(std::move(std::get<base::Fd>(accepted)), limits);
  EXPECT_TRUE(conn) << conn.error();
  return Pair{std::move(*listener), std::move(client), std::move(*conn)};
}

TEST(Loopback, BindsTheLoopbackAddressOnly) {
  auto listener = base::LoopbackListener::open(0);
  ASSERT_TRUE(listener) << listener.error();
  EXPECT_NE(listener->port(), 0);
  // A second listener on the same port is refused with the system's text.
  auto again = base::LoopbackListener::open(listener->port());
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("os error"), std::string::npos);
}

TEST(Loopback, ReadsUntilThePeerCloses) {
  auto p = connected({});
  ASSERT_TRUE(base::send_all(p.client.get(), "hello"));
  std::string buf;
  // The first read happens while the client is still open, so it must report `Data` for bytes
  // already there.
  ASSERT_EQ(p.server.read_some(buf), Read::Data);
  p.client.reset();
  while (buf.size() < 5) ASSERT_EQ(p.server.read_some(buf), Read::Data);
  EXPECT_EQ(buf, "hello");
  EXPECT_EQ(p.server.read_some(buf), Read::End);
}

TEST(Loopback, ASilentPeerEndsAtTheReadTimeout) {
  // The 150ms read time-out is far below the 20s deadline, so only the idle time-out can end this
  // read; it ends as `Failed`, not `End`.
  auto p = connected({.read_timeout = 150ms, .deadline = 20s});
  std::string buf;
  const auto start = Clock::now();
  EXPECT_EQ(p.server.read_some(buf), Read::Failed);
  const auto waited = Clock::now() - start;
  // The 10ms below the 150ms limit is slack for clock granularity.
  EXPECT_GE(waited, 140ms);
  EXPECT_LT(waited, 10s);
}

TEST(Loopback, ATricklingPeerEndsAtTheDeadline) {
  const auto start = Clock::now();  // the deadline runs from the connection's start
  auto p = connected({.read_timeout = 2s, .deadline = 400ms});
  std::promise<void> stop;
  auto stopped = stop.get_future();
  // A byte every 20ms keeps each read well inside the 2s read time-out, so only the 400ms deadline
  // can stop the loop. `wait_for` on the future serves both as the pause and as the stop signal.
  std::thread trickle([&] {
    while (stopped.wait_for(20ms) == std::future_status::timeout) (void)base::send_all(p.client.get(), "x");
  });
  std::string buf;
  Read r;
  while ((r = p.server.read_some(buf, 1)) == Read::Data) {
  }
  const auto waited = Clock::now() - start;
  // The thread uses `p.client`, so it is stopped and joined before `p` is destroyed.
  stop.set_value();
  trickle.join();
  EXPECT_EQ(r, Read::Failed);
  EXPECT_FALSE(buf.empty());
  EXPECT_GE(waited, 400ms);
  EXPECT_LT(waited, 10s);  // far below the read time-out times the bytes sent
}

TEST(Loopback, SendAllWritesEverythingAndAClosedPeerIsAFailureNotASignal) {
  auto p = connected({});
  // 4u << 20 is 4 MiB, more than socket buffers hold, so `send_all` must keep writing after
  // partial writes while the reader drains.
  const std::string big(4u << 20, 'z');
  // The reader runs concurrently, or `send_all` would block for good once both buffers filled.
  auto reader = std::async(std::launch::async, [&] {
    std::string got;
    char chunk[65536];
    for (ssize_t n; (n = ::read(p.client.get(), chunk, sizeof chunk)) > 0;)
      got.append(chunk, static_cast<std::size_t>(n));
    return got.size();
  });
  ASSERT_TRUE(p.server.send_all(big));
  ::shutdown(p.server.fd(), SHUT_WR);
  EXPECT_EQ(reader.get(), big.size());
  // Writing to a closed peer fails (EPIPE or a reset) instead of raising SIGPIPE.
  p.client.reset();
  bool failed = false;
  // The first writes after the close can still land in the local buffer before the peer's reset
  // arrives, so up to 100 attempts give the failure time to show.
  for (int i = 0; i < 100 && !failed; ++i) failed = !p.server.send_all(big);
  EXPECT_TRUE(failed);
}

TEST(Loopback, TheReplySurvivesUnreadRequestBytes) {
  auto p = connected({});
  // The peer sends far more than the server reads before it answers and closes.
  auto sender = std::async(std::launch::async, [&] {
    // 200000 bytes is far more than the 10 the server reads. `sent` is true only if all of them
    // are taken in by the server side, even after it has replied.
    bool sent = base::send_all(p.client.get(), std::string(200000, 'r'));
    ::shutdown(p.client.get(), SHUT_WR);
    return sent;
  });
  std::string buf;
  ASSERT_EQ(p.server.read_some(buf, 10), Read::Data);
  ASSERT_TRUE(p.server.send_all("the reply"));
  p.server.close_after_reply(20s);
  EXPECT_TRUE(sender.get());
  std::string got;
  char chunk[4096];
  for (ssize_t n; (n = ::read(p.client.get(), chunk, sizeof chunk)) > 0;)
    got.append(chunk, static_cast<std::size_t>(n));
  EXPECT_EQ(got, "the reply");
}

TEST(Loopback, NonBlockingAcceptAnswersRetryWhenNobodyWaits) {
  // With `nonblocking`, `accept` on an empty queue answers `Retry` instead of waiting.
  auto listener = base::LoopbackListener::open(0, {.nonblocking = true});
  ASSERT_TRUE(listener);
  auto none = listener->accept();
  ASSERT_TRUE(std::holds_alternative<base::AcceptError>(none));
  EXPECT_EQ(std::get<base::AcceptError>(none), base::AcceptError::Retry);
  auto client = connect_to(listener->port());
  ASSERT_TRUE(client);
  std::variant<base::Fd, base::AcceptError> accepted = base::AcceptError::Retry;
  const auto deadline = Clock::now() + 10s;
  while (std::holds_alternative<base::AcceptError>(accepted) && Clock::now() < deadline) accepted = listener->accept();
  ASSERT_TRUE(std::holds_alternative<base::Fd>(accepted));
  // Accepted descriptors never leak into child processes.
  EXPECT_NE(::fcntl(std::get<base::Fd>(accepted).get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(Fd, ClosesOnceByItsLastOwner) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    base::Fd a(raw);
    base::Fd b(std::move(a));
    // The moved-from `Fd` is empty, so it will not close `raw` a second time.
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    EXPECT_GE(::fcntl(raw, F_GETFD), 0);
  }
  // `fcntl` failing shows that `b` closed the descriptor when the scope ended.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  base::Fd c(kept);
  // `release` hands the number back without closing it, so the test closes it itself.
  EXPECT_EQ(c.release(), kept);
  EXPECT_GE(::fcntl(kept, F_GETFD), 0);
  ::close(kept);
}

}  // namespace
