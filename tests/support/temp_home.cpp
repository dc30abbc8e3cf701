#include "support/temp_home.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

#include "platform/folders.hpp"

namespace testing_support {

namespace {

std::filesystem::path make_temp(const char* prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).native();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// The desktop's openers, replaced by scripts that write down their arguments and open nothing. The bus stand-in
// answers that no file manager is there, so a reveal goes on to its fallback as it would without one.
void write_stand_ins(const std::filesystem::path& bin, const std::filesystem::path& log) {
  std::filesystem::create_directories(bin);
  for (const auto& [name, code] : {std::pair{"xdg-open", 0}, std::pair{"dbus-send", 1}}) {
    const auto path = bin / name;
    std::ofstream out(path, std::ios::trunc);
    out << "#!/bin/sh\n"
        << "{ printf '%s' '" << name << "'; for a in \"$@\"; do printf ' %s' \"$a\"; done; printf '\\n'; } >> '"
        << log.native() << "'\n"
        << "exit " << code << "\n";
    if (!out.flush()) throw std::runtime_error("cannot write a stand-in opener");
    out.close();
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
}

}  // namespace

TempDir::TempDir() : path_(make_temp("velmorak-test-")) {}
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

TempHome::TempHome(Settings settings) : root_(make_temp("velmorak-home-")) {
  std::filesystem::create_directories(root_ / ".config");
  std::filesystem::create_directories(root_ / ".local/share");
  std::filesystem::create_directories(root_ / "run");
  std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
  write_stand_ins(root_ / "stand-in-bin", opener_log());
  if (settings == Settings::Isolated) write_settings(nlohmann::json::object());
  auto keep = [this](const std::string& k) {
    if (saved_.contains(k)) return;
    const char* old = std::getenv(k.c_str());
    saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
  };
  // This process gets the same, so code under test here (and every child it starts) finds the home, no display
  // and none of the desktop's services either.
  for (const auto& [k, v] : env()) {
    keep(k);
    ::setenv(k.c_str(), v.c_str(), 1);
  }
  for (const char* k : {"WAYLAND_DISPLAY", "WAYLAND_SOCKET"}) {
    keep(k);
    ::unsetenv(k);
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
  std::vector<std::pair<std::string, std::string>> e = {{"HOME", root_.native()},
                                                        {"XDG_CONFIG_HOME", (root_ / ".config").native()},
                                                        {"XDG_DATA_HOME", (root_ / ".local/share").native()},
                                                        {"XDG_RUNTIME_DIR", (root_ / "run").native()}};
  // Never the developer's screen: a recording started by a test shows the test pattern.
  e.emplace_back("DISPLAY", "");
  e.emplace_back("VELMORAK_SCREEN_SOURCE", "testsrc");
  // A small pattern: tests need footage, and at the full 1920x1080 the encoder takes a whole core of each test.
  e.emplace_back("VELMORAK_TEST_PATTERN_SIZE", kTestPatternSize);
  // The game-state listeners on ports the system picks, never the fixed ones of a running copy.
  e.emplace_back("VELMORAK_CS2_PORT", "0");
  e.emplace_back("VELMORAK_DOTA2_PORT", "0");
  // No sound server unless a test starts its own: the desktop's sound is never recorded or played.
  e.emplace_back("PULSE_SERVER", "unix:" + (root_ / "run" / "no-sound-server").native());
  // A bus address that leads nowhere rather than none: without an address a bus client may start a bus of its own
  // for whatever display it finds.
  e.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "run" / "no-session-bus").native());
  // The stand-in openers before anything else of that name, ahead of the search path this home found.
  const auto* inherited = saved_.contains("PATH") ? &saved_.at("PATH") : nullptr;
  std::string path = inherited && *inherited ? **inherited : (std::getenv("PATH") ? std::getenv("PATH") : "");
  e.emplace_back("PATH", (root_ / "stand-in-bin").native() + (path.empty() ? "" : ":" + path));
  return e;
}

void TempHome::write_settings(const nlohmann::json& settings) const {
  nlohmann::json all = settings;
  if (!all.contains("startOnLaunch")) all["startOnLaunch"] = false;
  std::filesystem::create_directories(config());
  std::ofstream out(config() / "recorder.json", std::ios::trunc);
  out << all.dump();
  if (!out.flush()) throw std::runtime_error("cannot write the settings file");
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
