#include "shell/stdio_frontend.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "shell/line_splitter.hpp"
#include "shell/runtime.hpp"

namespace shell {

namespace {

std::string dump(const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

std::string line_too_long(std::size_t limit) {
  return "invalid request: line longer than " + std::to_string(limit) + " bytes";
}

nlohmann::json id_at_start(std::string_view text) {
  nlohmann::json id;
  base::json::scan_members(text, [&](const base::json::MemberSpan& m) {
    if (m.key != "id") return true;
    if (auto v = base::json::parse_strict(text.substr(m.begin, m.end - m.begin))) id = std::move(*v);
    return false;
  });
  return id;
}

StdioFrontEnd::StdioFrontEnd(App& app, int in_fd, int out_fd, std::size_t max_line)
    : app_(app), in_fd_(in_fd), out_fd_(out_fd), max_line_(max_line) {}

void StdioFrontEnd::start(CommandFn on_command, ControlFn on_control) {
  app_.set_event_sink([this](std::string_view name, const nlohmann::ordered_json& payload) {
    nlohmann::ordered_json line;
    line["event"] = name;
    line["payload"] = payload;
    write_line(base::json::dump_compact(line));
  });
  spawn_detached("shell", [this] { writer(); });
  on_command_ = std::move(on_command);
  on_control_ = std::move(on_control);
  spawn_detached("shell", [this] { reader(); });
}

void StdioFrontEnd::write_line(std::string line) {
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
  cv_.notify_all();
}

void StdioFrontEnd::flush() {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::seconds(5), [&] { return lines_.empty() && !writing_; });
}

void StdioFrontEnd::writer() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return !lines_.empty(); });
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    writing_ = true;
    lock.unlock();
    // The newline goes out with the line rather than appended to it: a raw answer may be large.
    static const char kNewline = '\n';
    iovec parts[2] = {{line.data(), line.size()}, {const_cast<char*>(&kNewline), 1}};
    iovec* part = parts;
    int count = 2;
    while (count > 0) {
      ssize_t n = ::writev(out_fd_, part, count);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the reader of our output is gone; answers are dropped
      auto done = static_cast<std::size_t>(n);
      while (count > 0 && done >= part->iov_len) {
        done -= part->iov_len;
        ++part;
        --count;
      }
      if (count > 0) {
        part->iov_base = static_cast<char*>(part->iov_base) + done;
        part->iov_len -= done;
      }
    }
    lock.lock();
    writing_ = false;
    cv_.notify_all();
  }
}

ReplyFn StdioFrontEnd::reply_to(nlohmann::json id) {
  return [this, id = std::move(id)](FrontEndReply reply) {
    switch (reply.kind) {
      case FrontEndReply::Kind::Ok:
        write_line("{\"id\":" + dump(id) + ",\"ok\":" + reply.text + "}");
        return;
      case FrontEndReply::Kind::OkBytes: {
        // Encoded straight into the line: base64 needs no JSON escaping.
        std::string line = "{\"id\":" + dump(id) + ",\"ok64\":\"";
        line.reserve(line.size() + base::base64_length(reply.text.size()) + 2);
        base::base64_append(line, reply.text);
        line += "\"}";
        write_line(std::move(line));
        return;
      }
      case FrontEndReply::Kind::Err: {
        nlohmann::ordered_json line;
        line["id"] = id;
        line["err"] = base::lossy_utf8(reply.text);
        write_line(line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
        return;
      }
    }
  };
}

namespace {

// Bodies smaller than this come from memory the allocator keeps anyway; larger than the read buffer's own bound
// they are not kept.
constexpr std::size_t kReuseFrom = std::size_t{1} << 20;
constexpr std::size_t kKeep = std::size_t{256} << 20;

// Reads a whole line. `body`, when given, is the raw body already decoded from the line, whose "body64" value was
// emptied to "" before this reading.
RequestLine read_whole(std::string_view line, std::string* body) {
  std::vector<base::json::RepeatedKey> repeated;
  auto doc = base::json::parse_noting_repeats(line, repeated);
  // A key repeated inside a command's arguments is for that command's argument reader to refuse, naming the
  // argument and the command; anywhere else the request itself is malformed.
  std::vector<std::pair<std::string, std::string>> in_args;
  if (doc && doc->is_object() && doc->contains("cmd")) {
    std::erase_if(repeated, [&](const base::json::RepeatedKey& r) {
      if (r.path.empty() || r.path.front() != "args") return false;
      in_args.emplace_back(r.path.size() > 1 ? r.path[1] : r.key, r.key);
      return true;
    });
  }
  if (doc && !repeated.empty()) doc = base::fail("duplicate field `" + repeated.front().key + "`");
  if (!doc || !doc->is_object()) {
    // Recover the id when we can, so the caller is not left waiting.
    return BadRequest{id_at_start(line), "invalid request: " + (doc ? std::string("not an object") : doc.error())};
  }
  nlohmann::json req = std::move(*doc);
  nlohmann::json id = req.contains("id") ? req["id"] : nlohmann::json();
  if (auto cmd = req.find("cmd"); cmd != req.end() && cmd->is_string()) {
    CommandRequest r;
    r.id = id;
    r.cmd = cmd->get<std::string>();
    r.args = req.contains("args") ? req["args"] : nlohmann::json::object();
    r.repeated = std::move(in_args);
    if (auto h = req.find("headers"); h != req.end() && h->is_object()) {
      for (const auto& [k, v] : h->items()) {
        if (v.is_string()) r.headers[base::ascii_lower(k)] = v.get<std::string>();
      }
    }
    if (auto b = req.find("body64"); b != req.end()) {
      std::string decoded;
      if (body != nullptr) {
        decoded = std::move(*body);
      } else if (!b->is_string() || !base::base64_decode(b->get_ref<const std::string&>(), decoded)) {
        return BadRequest{std::move(id), "invalid request: body64 is not base64"};
      }
      r.body = std::move(decoded);
    }
    return r;
  }
  if (auto ctl = req.find("ctl"); ctl != req.end() && ctl->is_string())
    return ControlRequest{std::move(id), ctl->get<std::string>(),
                          req.contains("args") ? req["args"] : nlohmann::json::object()};
  return BadRequest{std::move(id), "invalid request: neither cmd nor ctl"};
}

// A raw body is decoded where it lies in the line, never copied into a JSON string first. The rest of the line,
// with that value emptied, goes through the strict reader like any line: the value itself was only base64 letters,
// so the line is valid JSON, with the same keys, exactly when the rest is. Anything unusual (escapes in the value,
// a value that is not base64, a line the reader refuses) falls back to reading the whole line, so that its answer
// is the whole line's.
std::optional<RequestLine> read_with_raw_body(std::string_view line, std::string* body_memory) {
  std::optional<base::json::MemberSpan> found;
  base::json::scan_members(line, [&](const base::json::MemberSpan& m) {
    if (m.key != "body64") return true;
    found = m;
    return false;
  });
  if (!found || line[found->begin] != '"') return std::nullopt;
  const std::string_view value = line.substr(found->begin + 1, found->end - found->begin - 2);
  if (value.find('\\') != std::string_view::npos) return std::nullopt;
  std::string body = body_memory != nullptr ? std::move(*body_memory) : std::string();
  if (!base::base64_decode(value, body)) return std::nullopt;
  std::string rest;
  rest.reserve(line.size() - value.size());
  rest.append(line.substr(0, found->begin + 1));
  rest.append(line.substr(found->end - 1));
  auto request = read_whole(rest, &body);
  if (std::holds_alternative<BadRequest>(request)) return std::nullopt;
  return request;
}

}  // namespace

RequestLine read_request_line(std::string_view line, std::string* body_memory) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return std::monostate{};
  if (auto fast = read_with_raw_body(line, body_memory)) return std::move(*fast);
  return read_whole(line, nullptr);
}

void StdioFrontEnd::reuse_body(std::string body) {
  if (body.capacity() < kReuseFrom || body.capacity() > kKeep) return;
  std::lock_guard lock(spare_mu_);
  if (body.capacity() > spare_body_.capacity()) spare_body_ = std::move(body);
}

void StdioFrontEnd::reader() {
  const LineSplitter::LineFn handle = [&](std::string_view line) {
    std::string memory;
    {
      std::lock_guard lock(spare_mu_);
      memory = std::exchange(spare_body_, {});
    }
    // The id of a line too long is looked for within the limit only, however much of it has arrived.
    auto request = line.size() > max_line_
                       ? RequestLine(BadRequest{id_at_start(line.substr(0, max_line_)), line_too_long(max_line_)})
                       : read_request_line(line, &memory);
    // Memory this line did not take waits for the next body.
    reuse_body(std::move(memory));
    if (auto* bad = std::get_if<BadRequest>(&request)) {
      reply_to(std::move(bad->id))({FrontEndReply::Kind::Err, std::move(bad->text)});
    } else if (auto* cmd = std::get_if<CommandRequest>(&request)) {
      auto reply = reply_to(cmd->id);
      app_.post([this, r = std::move(*cmd), reply]() mutable { on_command_(std::move(r), reply); });
    } else if (auto* ctl = std::get_if<ControlRequest>(&request)) {
      auto reply = reply_to(ctl->id);
      app_.post([this, c = std::move(*ctl), reply] { on_control_(c.name, c.args, reply); });
    }
  };
#ifdef F_SETPIPE_SZ
  // Where input is a pipe, a larger one takes a raw body in fewer turns between the writer and us (about 15 % of an
  // export's time at 4 MiB chunks); the system's own cap, or input that is no pipe, leaves it as it is.
  (void)::fcntl(in_fd_, F_SETPIPE_SZ, 1 << 20);
#endif
  LineSplitter lines(max_line_, std::size_t{1} << 20, kKeep);
  for (;;) {
    const std::span<char> space = lines.space();
    ssize_t n = ::read(in_fd_, space.data(), space.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    lines.added(static_cast<std::size_t>(n), handle);
  }
  lines.finish(handle);
  // The controller is gone: leave as a quit would.
  app_.exit(0);
}

}  // namespace shell
