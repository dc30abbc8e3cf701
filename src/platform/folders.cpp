#include "platform/folders.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "base/fs.hpp"

namespace platform {

namespace {

std::filesystem::path home_dir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h == '/') return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return {};
}

std::filesystem::path xdg_dir(const char* var, const std::filesystem::path& home, const char* fallback) {
  if (const char* v = std::getenv(var); v != nullptr && *v == '/') return v;
  if (home.empty()) return {};
  return home / fallback;
}

// The videos folder from user-dirs.dirs (XDG_VIDEOS_DIR="$HOME/Videos"), else ~/Videos. The file is read only
// when it is a regular file (a link to one is fine, as the user's configuration often is): anything else there,
// a pipe above all, is taken as a missing file rather than waited on before any command is read.
std::filesystem::path videos_dir(const std::filesystem::path& home, const std::filesystem::path& config_home) {
  if (home.empty()) return {};
  std::string text;
  if (auto fd = base::open_regular(config_home / "user-dirs.dirs", O_RDONLY, 0, base::Follow::Yes)) {
    const base::Fd held(*fd);
    text = base::read_all(held.get(), 1u << 20).value_or(std::string());
  }
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view key = "XDG_VIDEOS_DIR=\"";
    if (line.rfind(key, 0) != 0 || line.size() < key.size() + 1 || line.back() != '"') continue;
    std::string value = line.substr(key.size(), line.size() - key.size() - 1);
    if (value.rfind("$HOME/", 0) == 0) return home / value.substr(6);
    if (!value.empty() && value[0] == '/') return value;
  }
  return home / "Videos";
}

}  // namespace

shell::Folders resolve_folders() {
  shell::Folders f;
  f.home = home_dir();
  auto config_home = xdg_dir("XDG_CONFIG_HOME", f.home, ".config");
  auto data_home = xdg_dir("XDG_DATA_HOME", f.home, ".local/share");
  if (!config_home.empty()) f.config = config_home / kIdentifier;
  if (!data_home.empty()) {
    f.local_data = data_home / kIdentifier;
    f.data = data_home / kIdentifier;
  }
  f.videos = videos_dir(f.home, config_home);
  return f;
}

}  // namespace platform
