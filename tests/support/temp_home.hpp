#pragma once
// A private home for one test: HOME and the XDG folders point into a fresh temporary folder, restored afterwards.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "shell/app.hpp"

namespace testing_support {

class TempHome {
 public:
  TempHome();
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
  // Environment entries for a child process that should use this home.
  std::vector<std::pair<std::string, std::string>> env() const;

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
