// The loopback listener the games post their state to, and its request reader with fixed limits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "base/diag.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "gsi/gsi.hpp"
#include "shell/runtime.hpp"

namespace gsi {

namespace {

constexpr std::string_view kNoThread = "no listener thread";

using Clock = std::chrono::steady_clock;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// An optional '+', then digits only, within 64 bits.
std::optional<std::uint64_t> parse_length(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The first Content-Length line decides; none (or a bad value) is "411".
std::optional<std::uint64_t> content_length(std::string_view header) {
  bool first = true;
  while (!header.empty()) {
    std::size_t nl = header.find('\n');
    std::string_view line = header.substr(0, nl);
    header = nl == std::string_view::npos ? std::string_view{} : header.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!equals_ignore_case(trim(line.substr(0, colon)), "content-length")) continue;
    return parse_length(trim(line.substr(colon + 1)));
  }
  return std::nullopt;
}

enum class ReadOutcome { Data, Closed };

// One read of at most 4096 bytes, waiting at most the read time-out and never past the deadline.
ReadOutcome read_chunk(int fd, std::string& buf, Clock::time_point deadline, std::chrono::milliseconds read_timeout) {
  char chunk[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return ReadOutcome::Closed;
    auto wait = std::min(left, read_timeout);
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(1, wait.count())));
    if (r < 0) {
      if (errno == EINTR) continue;
      return ReadOutcome::Closed;
    }
    if (r == 0) {
      if (wait == read_timeout) return ReadOutcome::Closed;  // the read time-out
      continue;                                             // the deadline, checked above
    }
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return ReadOutcome::Closed;
    }
    if (n == 0) return ReadOutcome::Closed;
    buf.append(chunk, static_cast<std::size_t>(n));
    return ReadOutcome::Data;
  }
}

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

}  // namespace

void respond(int fd, std::string_view status) {
  std::string answer = fmt::format("HTTP/1.1 {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status);
  std::size_t sent = 0;
  while (sent < answer.size()) {
    ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    sent += static_cast<std::size_t>(n);
  }
}

std::optional<std::string> read_request(int fd, const ConnectionLimits& limits) {
  FdCloser closer{fd};
  const auto deadline = Clock::now() + limits.deadline;

  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limits.read_timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limits.read_timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::nullopt;
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return std::nullopt;

  std::string buf;
  std::size_t end = std::string::npos;
  std::size_t searched = 0;
  for (;;) {
    if (read_chunk(fd, buf, deadline, limits.read_timeout) == ReadOutcome::Closed) return std::nullopt;
    if (buf.size() < 4) continue;
    end = buf.find("\r\n\r\n", searched);
    if (end != std::string::npos) break;
    searched = buf.size() - 3;
    if (buf.size() > kMaxHeaderBytes) {
      respond(fd, "431 Request Header Fields Too Large");
      return std::nullopt;
    }
  }
  // The header block must end within its limit however the bytes were split into reads.
  if (end + 4 > kMaxHeaderBytes) {
    respond(fd, "431 Request Header Fields Too Large");
    return std::nullopt;
  }

  std::string header = base::lossy_utf8(std::string_view(buf).substr(0, end));
  if (header.size() <= 4 || !header.starts_with("POST ")) {
    respond(fd, "405 Method Not Allowed");
    return std::nullopt;
  }
  auto length = content_length(header);
  if (!length) {
    respond(fd, "411 Length Required");
    return std::nullopt;
  }
  if (*length > kMaxBodyBytes) {
    respond(fd, "413 Content Too Large");
    return std::nullopt;
  }

  std::string body = buf.substr(end + 4);
  while (body.size() < *length) {
    if (read_chunk(fd, body, deadline, limits.read_timeout) == ReadOutcome::Closed) return std::nullopt;
  }
  body.resize(*length);
  respond(fd, "200 OK");
  return body;
}

base::Result<std::uint16_t> serve(std::uint16_t port, shell::App& app, Handler handler, ConnectionLimits limits) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(base::errno_text(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    return base::fail(base::errno_text(err));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(fd);
    return base::fail(base::errno_text(err));
  }
  std::uint16_t bound = ntohs(addr.sin_port);

  bool started = shell::spawn_detached("gsi", [fd, &app, handler = std::move(handler), limits] {
    for (;;) {
      int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        // Out of descriptors or memory: back off instead of spinning on the same error.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      auto body = read_request(conn, limits);
      if (!body || !nesting_within(*body)) continue;
      Json doc = Json::parse(*body, nullptr, false);
      if (doc.is_discarded()) continue;
      try {
        handler(app, doc);
      } catch (const std::exception& e) {
        base::diag(std::string("gsi: a payload failed: ") + e.what());
      } catch (...) {
        base::diag("gsi: a payload failed");
      }
    }
  });
  if (!started) {
    ::close(fd);
    return base::fail(std::string(kNoThread));
  }
  return bound;
}

bool listen(std::uint16_t port, shell::App& app, Handler handler) {
  auto bound = serve(port, app, std::move(handler));
  // A thread the system refused has had its one line already.
  if (!bound && bound.error() == kNoThread) return false;
  if (!bound) {
    base::diag(fmt::format("gsi: port {} is busy: {}", port, bound.error()));
    return false;
  }
  return true;
}

}  // namespace gsi
