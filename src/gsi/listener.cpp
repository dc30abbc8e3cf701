// The loopback listener the games post their state to, and its request reader with fixed limits.
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "base/diag.hpp"
#include "base/loopback.hpp"
#include "base/text.hpp"
#include "gsi/gsi.hpp"
#include "shell/runtime.hpp"

namespace gsi {

namespace {

// `listen` compares an error with this text to tell a refused thread from a busy port.
constexpr std::string_view kNoThread = "no listener thread";

// An optional '+', then digits only, within 64 bits.
std::optional<std::uint64_t> parse_length(std::string_view s) {
  // Only '+' is allowed as a sign; "+" alone gives nothing.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Rejects `v` when `v * 10 + d` would exceed 64 bits.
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
    // The first line is the request line, not a header.
    if (first) {
      first = false;
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!base::equals_ignore_case(base::trim(line.substr(0, colon)), "content-length")) continue;
    // The first Content-Length header decides even when its value is bad; later ones are never
    // read.
    return parse_length(base::trim(line.substr(colon + 1)));
  }
  return std::nullopt;
}

}  // namespace

// Sends an empty body and asks the client to close.
void respond(int fd, std::string_view status) {
  // A failed answer is dropped: the connection closes either way.
  (void)base::send_all(fd, fmt::format("HTTP/1.1 {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status));
}

std::optional<std::string> read_request(int fd, const ConnectionLimits& limits) {
  auto opened = base::Connection::open(base::Fd(fd), limits);
  if (!opened) return std::nullopt;
  base::Connection& conn = *opened;

  std::string buf;
  std::size_t end = std::string::npos;
  std::size_t searched = 0;
  for (;;) {
    if (conn.read_some(buf) != base::Connection::Read::Data) return std::nullopt;
    // The terminator is four bytes, so a shorter buffer cannot hold it.
    if (buf.size() < 4) continue;
    end = buf.find("\r\n\r\n", searched);
    if (end != std::string::npos) break;
    // The next search starts three bytes back, so a terminator split across two reads is still
    // found.
    searched = buf.size() - 3;
    if (buf.size() > kMaxHeaderBytes) {
      respond(conn.fd(), "431 Request Header Fields Too Large");
      return std::nullopt;
    }
  }
  // The header block must end within its limit however the bytes were split into reads.
  if (end + 4 > kMaxHeaderBytes) {
    respond(conn.fd(), "431 Request Header Fields Too Large");
    return std::nullopt;
  }

  std::string header = base::lossy_utf8(std::string_view(buf).substr(0, end));
  // Anything but a POST, including a header block too short to hold one, is refused.
  if (header.size() <= 4 || !header.starts_with("POST ")) {
    respond(conn.fd(), "405 Method Not Allowed");
    return std::nullopt;
  }
  auto length = content_length(header);
  if (!length) {
    respond(conn.fd(), "411 Length Required");
    return std::nullopt;
  }
  if (*length > kMaxBodyBytes) {
    respond(conn.fd(), "413 Content Too Large");
    return std::nullopt;
  }

  // Bytes read past the terminator already belong to the body; `resize` drops any beyond the
  // declared length.
  std::string body = buf.substr(end + 4);
  while (body.size() < *length) {
    if (conn.read_some(body) != base::Connection::Read::Data) return std::nullopt;
  }
  body.resize(*length);
  respond(conn.fd(), "200 OK");
  return body;
}

// Accepts and reads one connection at a time on a single thread. Oversized, too deeply nested or
// unparsable payloads are skipped, and a failing handler is caught so the loop goes on. Returns
// the bound port, which port 0 leaves to the system.
base::Result<std::uint16_t> serve(std::uint16_t port, shell::App& app, Handler handler, ConnectionLimits limits) {
  VEL_TRY(auto opened, base::LoopbackListener::open(port, {.backlog = 128, .reuse_address = true}));
  auto listener = std::make_shared<base::LoopbackListener>(std::move(opened));
  const std::uint16_t bound = listener->port();

  // The thread shares ownership of the listener, so the socket lives as long as the loop.
  bool started = shell::spawn_detached("gsi", [listener, &app, handler = std::move(handler), limits] {
    for (;;) {
      auto accepted = listener->accept();
      if (auto* error = std::get_if<base::AcceptError>(&accepted)) {
        // Out of descriptors or memory: back off instead of spinning on the same error.
        if (*error == base::AcceptError::Exhausted) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      // `release` hands the descriptor to `read_request`, whose connection takes it over.
      auto body = read_request(std::get<base::Fd>(accepted).release(), limits);
      if (!body || !nesting_within(*body)) continue;
      Json doc = Json::parse(*body, nullptr, false);
      if (doc.is_discarded()) continue;
      base::run_guarded("gsi: a payload failed", [&] { handler(app, doc); });
    }
  });
  if (!started) return base::fail(std::string(kNoThread));
  return bound;
}

bool listen(std::uint16_t port, shell::App& app, Handler handler) {
  // True only once the accepting thread has started.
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
