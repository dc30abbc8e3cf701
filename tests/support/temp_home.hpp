#pragma once
// A private home for one test: HOME and the XDG folders point into a fresh temporary folder, restored afterwards.
// An application started in it records nothing on its own: recording on launch is off, it has no display, and its
// picture would come from the test pattern. A test that wants recording or a display asks for it.
//
// Nothing started in it reaches the desktop the tests run on: no Wayland display, a session bus address that
// leads nowhere (so no bus is started on demand either), no sound server, and stand-ins for the desktop's openers
// ("xdg-open", "dbus-send") first on the search path, which only write down what they were asked.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "shell/app.hpp"

namespace testing_support {

// The size of the test pattern that stands in for the screen in a private home's recordings (see `TempHome::env`).
inline constexpr const char* kTestPatternSize = "640x360";

class TempHome {
 public:
  enum class Settings {
    Isolated,  // a settings file with recording on launch off
    None,      // no settings file at all
  };
  explicit TempHome(Settings settings = Settings::Isolated);
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path videos() const { return root_ / "Videos"; }
  std::filesystem::path clips() const { return videos() / "Velmorak"; }
  std::filesystem::path config() const;      // the application's configuration folder
  std::filesystem::path local_data() const;  // the application's local data folder
  // The folders the shell would resolve for this home.
  shell::Folders folders() const;
  // Environment entries for a child process that should use this home: no display, the test-pattern source, the
  // game-state listeners on ports the system picks.
  std::vector<std::pair<std::string, std::string>> env() const;
  // What the stand-in openers were asked, one line each: the program's name and its arguments, separated by
  // single spaces. An opener is not waited for, so a test polls for the line it expects.
  std::filesystem::path opener_log() const { return root_ / "opened.log"; }
  // Writes the recorder settings file: `settings`, with recording on launch off unless it says otherwise.
  void write_settings(const nlohmann::json& settings) const;

 private:
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh temporary folder, removed with its content at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace testing_support
