#pragma once
// One running instance per user: a second launch hands its command line and working folder to the first over a
// Unix socket in a private (0700) folder, and the first accepts only peers of the same user.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct SecondLaunch {
  std::vector<std::string> args;
  std::string cwd;
};

// A later launch's message as the first instance reads it: a JSON object whose "args" strings and "cwd" string are
// taken (anything else in it is ignored); none when it is not a JSON object.
std::optional<SecondLaunch> read_second_launch(std::string_view message);

class SingleInstance {
 public:
  using Callback = std::function<void(SecondLaunch)>;

  // The socket's folder: $XDG_RUNTIME_DIR/<identifier>, else /tmp/<identifier>-<uid>.
  static std::filesystem::path default_dir(const std::string& identifier);

  // Answers true when this process is the first: it then listens and calls `callback` (on its own thread) for
  // every later launch. Answers false when another instance took this launch over: the caller exits.
  bool acquire(const std::filesystem::path& dir, const std::vector<std::string>& args, Callback callback);

 private:
  int listen_fd_ = -1;
};

}  // namespace shell
