#include "oauth/oauth.hpp"

#include <thread>

#include "base/json.hpp"
#include "base/loopback.hpp"
#include "base/text.hpp"
#include "shell/runtime.hpp"

namespace oauth {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Reads the request head: stops at CR LF CR LF, at the end of the stream, or once 8192 bytes are in. None when a
// read fails or waits too long.
std::optional<std::string> read_request(base::Connection& conn) {
  std::string buf;
  for (;;) {
    // The end check comes before each read and the size check after it, so the head can pass 8192
    // bytes by up to one read's worth.
    if (buf.find("\r\n\r\n") != std::string::npos) break;
    auto read = conn.read_some(buf, 1024);
    if (read == base::Connection::Read::Failed) return std::nullopt;
    if (read == base::Connection::Read::End) break;
    if (buf.size() >= 8192) break;
  }
  return buf;
}

}  // namespace

base::Result<Page> read_page(const nlohmann::json& v) {
  namespace bj = base::json;
  // Only these three keys are allowed, each a required string; the first failing read answers its
  // error.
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
  // Works char by char, so an existing entity is escaped again: `a<b & "c"` becomes `a&lt;b &amp;
  // &quot;c&quot;`. Single quotes pass unchanged.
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
  // Only the first line counts: "GET /callback?code=1 HTTP/1.1" gives "code=1", "GET /callback
  // HTTP/1.1" gives none, and "GET /callback? HTTP/1.1" gives empty text.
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
    // The prefix must start a parameter: "code=1&error=x" is a failure, but "myerror=1" is not.
    if (query.substr(0, amp).starts_with("error=")) return true;
    if (amp == std::string_view::npos) return false;
    query.remove_prefix(amp + 1);
  }
}

// Takes ownership of fd. Answers none when the connection cannot open, the read fails or times
// out, or the request is not a callback; a page that fails to send still returns the query.
std::optional<std::string> answer(int fd, const Page& page, const Timings& timings) {
  // A browser that stops reading cannot hold the listener either: writes wait at most the read time-out too.
  auto opened = base::Connection::open(base::Fd(fd), {timings.read_timeout, timings.connection_deadline});
  if (!opened) return std::nullopt;
  base::Connection& conn = *opened;
  auto request = read_request(conn);
  if (!request) return std::nullopt;
  auto query = callback_query(base::lossy_utf8(*request));
  if (!query) {
    (void)conn.send_all(kNotFound);  // a failed reply is dropped
    conn.close_after_reply();
    return std::nullopt;
  }
  std::string body = page_html(page.title, is_failure(*query) ? page.failure : page.success);
  std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n" + body;
  (void)conn.send_all(reply);
  conn.close_after_reply();
  return query;
}

base::Result<std::uint16_t> oauth_listen(shell::App& app, Page page, Timings timings) {
  // Port 0 lets the system choose. Non-blocking accepts answer Retry when nothing waits, so the
  // loop sleeps for the poll time and rechecks the deadline.
  VEL_TRY(auto opened, base::LoopbackListener::open(0, {.backlog = 16, .nonblocking = true}));
  auto listener = std::make_shared<base::LoopbackListener>(std::move(opened));
  const std::uint16_t port = listener->port();

  bool started = shell::spawn_detached("oauth", [&app, listener, port, page = std::move(page), timings] {
    const auto deadline = Clock::now() + timings.lifetime;
    // The deadline is checked only between accepts; answering a connection can run past it,
    // bounded by that connection's own timeouts.
    while (Clock::now() < deadline) {
      auto accepted = listener->accept();
      if (auto* error = std::get_if<base::AcceptError>(&accepted)) {
        // A client that gave up before we took its connection is no reason to stop listening.
        if (*error != base::AcceptError::Retry) break;
        std::this_thread::sleep_for(timings.poll);
        continue;
      }
      auto query = answer(std::get<base::Fd>(accepted).release(), page, timings);
      // A failed or non-callback request keeps the listener going; the first callback ends the
      // thread, so at most one redirect is emitted.
      if (!query) continue;
      app.emit("oauth://redirect", to_json(Redirect{port, std::move(*query)}));
      auto& w = app.main_window();
      w.unminimize();
      w.set_focus();
      break;
    }
  });
  if (!started) return base::fail("the sign-in listener could not start its thread");
  return port;
}

}  // namespace oauth
