/*
 * Finds a command by name and runs its body, turning any exception into an error reply. One table,
 * built on first use from the five area lists, maps names to commands. A synchronous command
 * answers on the caller's thread, and an asynchronous one runs as a runtime task. Args reads
 * arguments from the invocation's JSON and checks the recorded repeats before any read.
 */
#include "lib/dispatch.hpp"

#include <memory>
#include <exception>
#include <mutex>

namespace run {

// A value that is not an object, such as null or an array, has no keys, so every required read
// reports the key as missing.
const nlohmann::json* Args::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

std::string Args::missing(std::string_view key) const {
  return "command " + std::string(cmd_) + " missing required key " + std::string(key);
}

std::string Args::invalid(std::string_view key, std::string_view why) const {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(cmd_) + "`: " + std::string(why);
}

// The first pair for this key wins: the pair ("range", "start") makes key "range" answer a
// duplicate-field error naming `start`.
std::optional<std::string> Args::repeated(std::string_view key) const {
  if (repeated_ == nullptr) return std::nullopt;
  for (const auto& [argument, twice] : *repeated_) {
    if (argument == key) return invalid(key, "duplicate field `" + twice + "`");
  }
  return std::nullopt;
}

std::string not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

// by_name_ points at elements of commands_, so the table cannot be copied.
CommandTable::CommandTable(std::vector<Command> commands) : commands_(std::move(commands)) {
  for (const auto& c : commands_) {
    names_.push_back(c.name);
    // names_ still lists a repeated name twice.
    by_name_.emplace(c.name, &c);  // a repeated name keeps its first command
  }
}

const Command* CommandTable::find(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

namespace {

// Built once, thread-safely, on the first call; the order of the areas here sets the order
// command_names reports.
const CommandTable& table() {
  static const CommandTable t = [] {
    std::vector<Command> commands;
    for (auto area : {shell_commands, recorder_commands, upload_commands, studio_commands, demo_movie_commands}) {
      for (auto& c : area()) commands.push_back(std::move(c));
    }
    return CommandTable(std::move(commands));
  }();
  return t;
}

Reply run_body(shell::App& app, const Command& command, const Invocation& call) {
  Args args(command.name, call.args, call.raw ? &*call.raw : nullptr, &call.repeated);
  // A body must answer exactly once even if something deep inside it throws.
  try {
    return command.body(app, args);
  } catch (const std::exception& e) {
    return base::fail(e.what());
  } catch (...) {
    return base::fail("internal error");
  }
}

}  // namespace

const std::vector<std::string_view>& command_names() { return table().names(); }

bool invoke_handler(shell::App& app, Invocation& call) {
  const Command* command = table().find(call.cmd);
  if (command == nullptr) return false;
  if (command->kind == Kind::Sync) {
    Reply reply = run_body(app, *command, call);
    if (call.resolve) call.resolve(std::move(reply));
    return true;
  }
  // The call is moved into shared ownership because Args borrows from it until the body ends; the
  // caller's call is left moved-from.
  auto task = std::make_shared<Invocation>(std::move(call));
  auto queued = app.runtime().spawn([&app, command, task] {
    Reply reply = run_body(app, *command, *task);
    if (task->resolve) task->resolve(std::move(reply));
  });
  // No thread to run it: the call is answered now rather than left waiting.
  if (!queued && task->resolve) task->resolve(base::fail(queued.error()));
  return true;
}

}  // namespace run
