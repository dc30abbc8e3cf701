#include "platform/opener.hpp"

#include <fmt/format.h>

#include <memory>

#include "base/process.hpp"
#include "shell/runtime.hpp"

namespace platform {

namespace {

// Starts a program whose outcome we do not wait for; a thread of its own reaps it.
base::Status start_detached(base::Command cmd) {
  cmd.capture_stdout = false;
  cmd.capture_stderr = false;
  auto child = base::Child::spawn(cmd);
  if (!child) return base::fail(child.error());
  auto owned = std::make_shared<base::Child>(std::move(*child));
  if (!shell::spawn_detached("platform", [owned] { owned->wait(); })) owned->wait();
  return {};
}

}  // namespace

std::string file_uri(const std::filesystem::path& path) {
  std::string out = "file://";
  for (unsigned char c : path.native()) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

base::Status reveal_file(const std::filesystem::path& file) {
  // A file manager that owns the FileManager1 name selects the file; without one (or without a session bus)
  // the folder is opened instead.
  base::Command show;
  show.program = "dbus-send";
  show.args = {"--session", "--print-reply", "--reply-timeout=2000", "--dest=org.freedesktop.FileManager1",
                      "--type=method_call", "/org/freedesktop/FileManager1",
                      "org.freedesktop.FileManager1.ShowItems", "array:string:" + file_uri(file), "string:"};
  auto shown = base::run(show, std::chrono::milliseconds(3000), 4096);
  if (shown && shown->success()) return {};
  return open_folder(file.parent_path());
}

base::Status open_folder(const std::filesystem::path& folder) {
  base::Command cmd;
  cmd.program = "xdg-open";
  cmd.args = {folder.native()};
  return start_detached(std::move(cmd));
}

}  // namespace platform
