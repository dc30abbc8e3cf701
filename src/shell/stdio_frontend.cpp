#include "shell/stdio_frontend.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/json.hpp"
#include "base/text.hpp"
#include "shell/runtime.hpp"

namespace shell {

namespace {

constexpr std::size_t kMaxLine = 512u << 20;  // a raw export chunk in base64 may be large

std::string dump(const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

StdioFrontEnd::StdioFrontEnd(App& app, int in_fd, int out_fd) : app_(app), in_fd_(in_fd), out_fd_(out_fd) {}

void StdioFrontEnd::start(CommandFn on_command, ControlFn on_control) {
  app_.set_event_sink([this](std::string_view name, const nlohmann::ordered_json& payload) {
    nlohmann::ordered_json line;
    line["event"] = name;
    line["payload"] = payload;
    write_line(line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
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
    line.push_back('\n');
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(out_fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the reader of our output is gone; answers are dropped
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    lock.lock();
    writing_ = false;
    cv_.notify_all();
  }
}

ReplyFn StdioFrontEnd::reply_to(nlohmann::json id) {
  return [this, id = std::move(id)](FrontEndReply reply) {
    nlohmann::ordered_json line;
    line["id"] = id;
    switch (reply.kind) {
      case FrontEndReply::Kind::Ok:
        write_line("{\"id\":" + dump(id) + ",\"ok\":" + reply.text + "}");
        return;
      case FrontEndReply::Kind::OkBytes:
        line["ok64"] = base::base64_encode(reply.text);
        break;
      case FrontEndReply::Kind::Err:
        line["err"] = base::lossy_utf8(reply.text);
        break;
    }
    write_line(line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  };
}

void StdioFrontEnd::reader() {
  std::string pending;
  char buf[65536];
  auto handle = [&](std::string_view line) {
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
    auto doc = base::json::parse_strict(line);
    if (!doc || !doc->is_object()) {
      // Recover the id when we can, so the caller is not left waiting.
      auto loose = nlohmann::json::parse(line, nullptr, false);
      nlohmann::json id = loose.is_object() && loose.contains("id") ? loose["id"] : nlohmann::json();
      reply_to(id)({FrontEndReply::Kind::Err, "invalid request: " + (doc ? std::string("not an object") : doc.error())});
      return;
    }
    nlohmann::json req = std::move(*doc);
    nlohmann::json id = req.contains("id") ? req["id"] : nlohmann::json();
    auto reply = reply_to(id);
    if (auto cmd = req.find("cmd"); cmd != req.end() && cmd->is_string()) {
      CommandRequest r;
      r.id = id;
      r.cmd = cmd->get<std::string>();
      r.args = req.contains("args") ? req["args"] : nlohmann::json::object();
      if (auto h = req.find("headers"); h != req.end() && h->is_object()) {
        for (const auto& [k, v] : h->items()) {
          if (v.is_string()) r.headers[base::ascii_lower(k)] = v.get<std::string>();
        }
      }
      if (auto b = req.find("body64"); b != req.end()) {
        std::string body;
        if (!b->is_string() || !base::base64_decode(b->get_ref<const std::string&>(), body)) {
          reply({FrontEndReply::Kind::Err, "invalid request: body64 is not base64"});
          return;
        }
        r.body = std::move(body);
      }
      app_.post([this, r = std::move(r), reply]() mutable { on_command_(std::move(r), reply); });
      return;
    }
    if (auto ctl = req.find("ctl"); ctl != req.end() && ctl->is_string()) {
      std::string name = ctl->get<std::string>();
      nlohmann::json args = req.contains("args") ? req["args"] : nlohmann::json::object();
      app_.post([this, name, args, reply] { on_control_(name, args, reply); });
      return;
    }
    reply({FrontEndReply::Kind::Err, "invalid request: neither cmd nor ctl"});
  };
  for (;;) {
    ssize_t n = ::read(in_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (;;) {
      auto nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      handle(std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
    if (pending.size() > kMaxLine) pending.clear();
  }
  if (!pending.empty()) handle(pending);
  // The controller is gone: leave as a quit would.
  app_.exit(0);
}

}  // namespace shell
