#include "oauth/oauth.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "shell/runtime.hpp"

namespace oauth {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed reply is dropped
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void set_timeout(int fd, int option, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Reads the request head: stops at CR LF CR LF, at the end of the stream, or once 8192 bytes are in. None when a
// read fails or waits too long.
std::optional<std::string> read_request(int fd, const Timings& t) {
  const auto deadline = Clock::now() + t.connection_deadline;
  std::string buf;
  char chunk[1024];
  for (;;) {
    if (buf.find("\r\n\r\n") != std::string::npos) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto wait = std::min(left, t.read_timeout);
    if (wait.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    if (buf.size() >= 8192) break;
  }
  return buf;
}

// Closing with unread request bytes would reset the connection and could cost the browser the reply it was just
// sent, so the rest of the request is read and dropped first, for a short bounded time.
void close_connection(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto end = Clock::now() + std::chrono::milliseconds(200);
  char buf[4096];
  for (std::size_t drained = 0; drained < (256u << 10);) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

base::Result<Page> read_page(const nlohmann::json& v) {
  namespace bj = base::json;
  VEL_TRY(auto rec, bj::Record::open(v, {"title", "success", "failure"}, "Page"));
  Page p;
  VEL_TRY(p.title, rec.required("title", bj::read_string));
  VEL_TRY(p.success, rec.required("success", bj::read_string));
  VEL_TRY(p.failure, rec.required("failure", bj::read_string));
  return p;
}

nlohmann::ordered_json to_json(const Redirect& r) {
  nlohmann::ordered_json j;
  j["port"] = r.port;
  j["query"] = r.query;
  return j;
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string page_html(std::string_view title, std::string_view message) {
  std::string t = escape(title), m = escape(message);
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + t +
         "</title><style>body{font-family:system-ui,sans-serif;background:#0b0b0c;color:#f4f4f5;display:grid;"
         "place-items:center;height:100vh;margin:0}main{max-width:28rem;text-align:center;padding:1rem}</style>"
         "</head><body><main><h1>" +
         t + "</h1><p>" + m + "</p></main></body></html>";
}

std::optional<std::string> callback_query(std::string_view request) {
  std::string_view line = request.substr(0, request.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() < 4 || line.substr(0, 4) != "GET ") return std::nullopt;
  std::string_view target = line.substr(4);
  target = target.substr(0, target.find(' '));
  constexpr std::string_view prefix = "/callback?";
  if (target.substr(0, prefix.size()) != prefix) return std::nullopt;
  return std::string(target.substr(prefix.size()));
}

bool is_failure(std::string_view query) {
  for (;;) {
    auto amp = query.find('&');
    if (query.substr(0, amp).starts_with("error=")) return true;
    if (amp == std::string_view::npos) return false;
    query.remove_prefix(amp + 1);
  }
}

std::optional<std::string> answer(int fd, const Page& page, const Timings& timings) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // A browser that stops reading cannot hold the listener either.
  set_timeout(fd, SO_SNDTIMEO, timings.read_timeout);
  auto request = read_request(fd, timings);
  if (!request) {
    ::close(fd);
    return std::nullopt;
  }
  auto query = callback_query(base::lossy_utf8(*request));
  if (!query) {
    write_all(fd, kNotFound);
    close_connection(fd);
    return std::nullopt;
  }
  std::string body = page_html(page.title, is_failure(*query) ? page.failure : page.success);
  std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n" + body;
  write_all(fd, reply);
  close_connection(fd);
  return query;
}

base::Result<std::uint16_t> oauth_listen(shell::App& app, Page page, Timings timings) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(base::errno_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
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
  const std::uint16_t port = ntohs(addr.sin_port);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    int err = errno;
    ::close(fd);
    return base::fail(base::errno_text(err));
  }

  bool started = shell::spawn_detached("oauth", [&app, fd, port, page = std::move(page), timings] {
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    const auto deadline = Clock::now() + timings.lifetime;
    while (Clock::now() < deadline) {
      int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        // A client that gave up before we took its connection is no reason to stop listening.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED || errno == EPROTO) {
          std::this_thread::sleep_for(timings.poll);
          continue;
        }
        break;
      }
      auto query = answer(conn, page, timings);
      if (!query) continue;
      app.emit("oauth://redirect", to_json(Redirect{port, std::move(*query)}));
      auto& w = app.main_window();
      w.unminimize();
      w.set_focus();
      break;
    }
  });
  if (!started) {
    ::close(fd);
    return base::fail("the sign-in listener could not start its thread");
  }
  return port;
}

}  // namespace oauth
