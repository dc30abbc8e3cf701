#include "support/temp_home.hpp"

#include <stdlib.h>

#include <stdexcept>

#include "platform/folders.hpp"

namespace testing_support {

namespace {

std::filesystem::path make_temp(const char* prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).native();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace

TempDir::TempDir() : path_(make_temp("velmorak-test-")) {}
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

TempHome::TempHome() : root_(make_temp("velmorak-home-")) {
  std::filesystem::create_directories(root_ / ".config");
  std::filesystem::create_directories(root_ / ".local/share");
  std::filesystem::create_directories(root_ / "run");
  std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
  for (const auto& [k, v] : env()) {
    const char* old = std::getenv(k.c_str());
    saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv(k.c_str(), v.c_str(), 1);
  }
}

TempHome::~TempHome() {
  for (const auto& [k, v] : saved_) {
    if (v) {
      ::setenv(k.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(k.c_str());
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::vector<std::pair<std::string, std::string>> TempHome::env() const {
  return {{"HOME", root_.native()},
          {"XDG_CONFIG_HOME", (root_ / ".config").native()},
          {"XDG_DATA_HOME", (root_ / ".local/share").native()},
          {"XDG_RUNTIME_DIR", (root_ / "run").native()},
          // The game-state listeners on ports the system picks, never the fixed ones of a running copy.
          {"VELMORAK_CS2_PORT", "0"},
          {"VELMORAK_DOTA2_PORT", "0"},
          // No sound server unless a test starts its own: the desktop's sound is never recorded or played.
          {"PULSE_SERVER", "unix:" + (root_ / "run" / "no-sound-server").native()}};
}

std::filesystem::path TempHome::config() const { return root_ / ".config" / platform::kIdentifier; }
std::filesystem::path TempHome::local_data() const { return root_ / ".local/share" / platform::kIdentifier; }

shell::Folders TempHome::folders() const {
  shell::Folders f;
  f.home = root_;
  f.config = config();
  f.local_data = local_data();
  f.data = local_data();
  f.videos = videos();
  return f;
}

}  // namespace testing_support
