// The request reader on arbitrary bytes, through a socket pair whose writing end closes after the bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "gsi/gsi.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 80 * 1024) return 0;  // more than a request can hold before its limits answer
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  int big = 1 << 20;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fds[0], data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[0], SHUT_WR);
  auto body = gsi::read_request(fds[1], gsi::ConnectionLimits{std::chrono::milliseconds(50), std::chrono::milliseconds(200)});
  if (body && body->size() > gsi::kMaxBodyBytes) __builtin_trap();
  ::close(fds[0]);
  return 0;
}
