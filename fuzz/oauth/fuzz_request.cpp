// The sign-in listener's answer to one connection carrying arbitrary bytes: it reads at most one request head,
// answers, and hands back a query only for a callback request line.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "oauth/oauth.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;  // far past the 8192-byte head the listener reads
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)oauth::is_failure(bytes);
  (void)oauth::page_html(bytes, bytes);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  int big = 1 << 20;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fds[0], data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[0], SHUT_WR);
  oauth::Timings t;
  t.read_timeout = std::chrono::milliseconds(100);
  t.connection_deadline = std::chrono::milliseconds(200);
  const auto query = oauth::answer(fds[1], oauth::Page{"<t>", "ok", "failed"}, t);  // closes fds[1]
  // A query comes only from a request line that names the callback.
  if (query && !bytes.starts_with("GET /callback?")) std::abort();
  ::close(fds[0]);
  return 0;
}
