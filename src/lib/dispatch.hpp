#pragma once
// The command dispatcher: the one place where a command name meets its body.
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/app.hpp"

namespace run {

// Raw bytes answered instead of JSON (audio samples).
struct Bytes {
  std::string data;
};

// What a command answers: a JSON value (keys in the order the record defines) or raw bytes; an error is the text.
using Answer = std::variant<nlohmann::ordered_json, Bytes>;
using Reply = base::Result<Answer>;
using Resolver = std::function<void(Reply)>;

// The raw request of the one command that takes a byte body.
struct RawRequest {
  std::optional<std::string> body;             // none when the request carried JSON instead of raw bytes
  std::map<std::string, std::string> headers;  // names in lower case
};

struct Invocation {
  std::string cmd;
  nlohmann::json args = nlohmann::json::object();
  // Keys the request gave twice, as (argument, repeated key): that argument cannot be read.
  std::vector<std::pair<std::string, std::string>> repeated;
  std::optional<RawRequest> raw;
  Resolver resolve;
};

// Reads a command's arguments from its JSON object; the texts of the errors are the shell's argument errors.
class Args {
 public:
  Args(std::string_view cmd, const nlohmann::json& args, const RawRequest* raw,
       const std::vector<std::pair<std::string, std::string>>* repeated = nullptr)
      : cmd_(cmd), args_(args), raw_(raw), repeated_(repeated) {}

  base::Result<std::string> text(std::string_view key) const { return required(key, base::json::read_string); }
  base::Result<std::optional<std::string>> text_or_null(std::string_view key) const {
    return optional(key, base::json::read_string);
  }
  base::Result<bool> boolean(std::string_view key) const { return required(key, base::json::read_bool); }
  base::Result<std::uint32_t> u32(std::string_view key) const { return required(key, base::json::read_u32); }
  base::Result<std::uint64_t> u64(std::string_view key) const { return required(key, base::json::read_u64); }
  base::Result<double> number(std::string_view key) const { return required(key, base::json::read_f64); }
  base::Result<std::vector<std::string>> texts(std::string_view key) const {
    return required(key, [](const nlohmann::json& v) { return base::json::read_list(v, base::json::read_string); });
  }

  // A required argument read with `read`, which answers a base::Result.
  template <class F>
  auto required(std::string_view key, F&& read) const -> decltype(read(std::declval<const nlohmann::json&>())) {
    const nlohmann::json* v = find(key);
    if (v == nullptr) return base::fail(missing(key));
    if (auto twice = repeated(key)) return base::fail(*twice);
    auto r = read(*v);
    if (!r) return base::fail(invalid(key, r.error()));
    return r;
  }
  // An optional argument: missing or null is none.
  template <class F>
  auto optional(std::string_view key, F&& read) const
      -> decltype(base::json::read_optional(static_cast<const nlohmann::json*>(nullptr), read)) {
    if (auto twice = repeated(key)) return decltype(base::json::read_optional(find(key), read))(base::fail(*twice));
    auto r = base::json::read_optional(find(key), std::forward<F>(read));
    if (!r) return decltype(r)(base::fail(invalid(key, r.error())));
    return r;
  }

  const RawRequest* raw() const { return raw_; }
  std::string_view command() const { return cmd_; }

 private:
  const nlohmann::json* find(std::string_view key) const;
  std::string missing(std::string_view key) const;
  std::string invalid(std::string_view key, std::string_view why) const;
  // The argument error of a key given twice in or as the argument `key`, if there is one.
  std::optional<std::string> repeated(std::string_view key) const;

  std::string_view cmd_;
  const nlohmann::json& args_;
  const RawRequest* raw_;
  const std::vector<std::pair<std::string, std::string>>* repeated_;
};

enum class Kind { Sync, Async };

using Body = std::function<Reply(shell::App&, const Args&)>;

struct Command {
  std::string_view name;
  Kind kind;
  Body body;
};

// Commands found by name.
class CommandTable {
 public:
  explicit CommandTable(std::vector<Command> commands);
  CommandTable(const CommandTable&) = delete;
  CommandTable& operator=(const CommandTable&) = delete;
  // None for a name that is not in the table.
  const Command* find(std::string_view name) const;
  // In table order.
  const std::vector<std::string_view>& names() const { return names_; }

 private:
  std::vector<Command> commands_;  // never changes after construction: the map points into it
  std::vector<std::string_view> names_;
  std::map<std::string_view, const Command*, std::less<>> by_name_;
};

// The bodies, by area.
std::vector<Command> shell_commands();
std::vector<Command> recorder_commands();
std::vector<Command> upload_commands();
std::vector<Command> studio_commands();
std::vector<Command> demo_movie_commands();

// The 62 names, in table order.
const std::vector<std::string_view>& command_names();

// Answers false when the name is not a command (the invocation is left untouched); otherwise the answer goes out
// through the resolver: at once for a synchronous command, when its task ends for an asynchronous one.
bool invoke_handler(shell::App& app, Invocation& call);

// The shell's answer to a name that is not a command.
std::string not_found(std::string_view name);

// A record argument passed on whole to a body that reads it itself.
inline base::Result<nlohmann::json> any_json(const nlohmann::json& v) { return v; }

inline Reply null_answer() { return Answer{nlohmann::ordered_json(nullptr)}; }

}  // namespace run
