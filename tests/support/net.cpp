/*
 * Loopback TCP helpers for tests: connect_to opens a client socket, send_all and read_all move
 * bytes, and request chains them into one exchange. PlainHttpListener binds a port the system
 * picks, then runs a thread that polls the socket, answers each connection with the same 200 reply
 * and counts it. Its destructor stops and joins that thread before closing the socket the thread
 * polls.
 */
#include "support/net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "support/wait.hpp"

namespace testing_support {

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // On failure the socket is closed, so the caller owns nothing when it gets -1.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE in the
    // test process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string read_all(int fd, std::chrono::milliseconds limit) {
  std::string out;
  // One deadline covers the whole read, however the data trickles in, and it is the limit as
  // adjusted by scaled().
  const auto end = std::chrono::steady_clock::now() + scaled(limit);
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A timeout or a poll error ends the read and returns what has arrived so far.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string request(std::uint16_t port, std::string_view text, std::chrono::milliseconds limit) {
  int fd = connect_to(port);
  if (fd < 0) return "<refused>";
  send_all(fd, text);
  std::string reply = read_all(fd, limit);
  ::close(fd);
  return reply;
}

PlainHttpListener::PlainHttpListener(std::string body) : body_(std::move(body)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // The port is left at 0 so the system picks a free one, which getsockname reads back below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("plain http listener: could not listen");
  port_ = ntohs(a.sin_port);
  // The thread starts last, after fd_ and port_ are set.
  thread_ = std::thread([this] { serve(); });
}

PlainHttpListener::~PlainHttpListener() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

std::string PlainHttpListener::url(std::string_view path_and_query) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path_and_query);
}

void PlainHttpListener::accept_one() {
  const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return;
  ++contacted_;
  // Read the request's head briefly, answer, and close: the client takes whatever it asked for as given.
  pollfd p{c, POLLIN, 0};
  char buf[4096];
  // At most one recv of up to 4096 bytes within a second; the request itself is never parsed.
  if (::poll(&p, 1, 1000) > 0) (void)::recv(c, buf, sizeof buf, 0);
  send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body_.size()) +
                  "\r\nConnection: close\r\n\r\n" + body_);
  ::close(c);
}

void PlainHttpListener::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 50 ms poll timeout bounds how long the destructor waits for the thread to see stop_.
    if (::poll(&p, 1, 50) > 0) accept_one();
  }
}

int PlainHttpListener::contacted() {
  // A connection still waiting in the backlog counts too: let the thread take it first.
  for (int i = 0; i < 200; ++i) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return contacted_.load();
}

}  // namespace testing_support
