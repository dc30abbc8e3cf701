#pragma once
// The stdio front end: JSON lines in, JSON lines out. It carries commands and shell controls to the core and
// answers and events back; one writer thread keeps lines whole and emitting never blocks.
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "shell/app.hpp"

namespace shell {

struct FrontEndReply {
  enum class Kind { Ok, OkBytes, Err } kind = Kind::Ok;
  std::string text;  // the dumped JSON value, the raw bytes, or the error text
};

using ReplyFn = std::function<void(FrontEndReply)>;

struct CommandRequest {
  nlohmann::json id;
  std::string cmd;
  nlohmann::json args;
  // Keys given twice inside the arguments, as (argument, repeated key); the argument's reader refuses them.
  std::vector<std::pair<std::string, std::string>> repeated;
  std::optional<std::string> body;  // raw body, decoded from "body64"
  std::map<std::string, std::string> headers;
};

struct ControlRequest {
  nlohmann::json id;
  std::string name;
  nlohmann::json args;
};

// A line that asks for nothing valid: answered with the text, to the id when one could be recovered.
struct BadRequest {
  nlohmann::json id;
  std::string text;
};

// What one input line asks for; a blank line asks for nothing (std::monostate). A raw body is decoded into the
// storage of `*body_memory`, when given, which is then moved from; a line without one leaves it as it was.
using RequestLine = std::variant<std::monostate, CommandRequest, ControlRequest, BadRequest>;
RequestLine read_request_line(std::string_view line, std::string* body_memory = nullptr);

// The longest request line taken (without its newline): a 256 MiB chunk in base64 fits with room to spare.
inline constexpr std::size_t kMaxRequestLine = std::size_t{512} << 20;
// The answer to a longer line, sent to the id found at its start (null when there is none).
std::string line_too_long(std::size_t limit);
// The id of the request that `text` starts: the outermost object's first "id" member, when the text holds its whole
// value and that value is valid JSON; null otherwise.
nlohmann::json id_at_start(std::string_view text);

class StdioFrontEnd {
 public:
  using CommandFn = std::function<void(CommandRequest, ReplyFn)>;
  using ControlFn = std::function<void(const std::string& name, const nlohmann::json& args, ReplyFn)>;

  StdioFrontEnd(App& app, int in_fd, int out_fd, std::size_t max_line = kMaxRequestLine);

  // Starts the reader and the writer; every request is handled on the main loop. End of input exits the app.
  void start(CommandFn on_command, ControlFn on_control);
  // Waits until every line queued so far is written (used before the process ends).
  void flush();

  void write_line(std::string line);

  // A raw body whose command has run, handed back: the next body is decoded into its memory. Fresh memory for a body
  // of tens of megabytes costs more than decoding it, since every page is faulted in anew.
  void reuse_body(std::string body);

 private:
  void reader();
  void writer();
  ReplyFn reply_to(nlohmann::json id);

  App& app_;
  CommandFn on_command_;
  ControlFn on_control_;
  int in_fd_, out_fd_;
  std::size_t max_line_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool writing_ = false;
  std::mutex spare_mu_;
  std::string spare_body_;
};

}  // namespace shell
