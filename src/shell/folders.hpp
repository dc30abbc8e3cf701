#pragma once
// The folders the shell resolves for the application; the platform layer finds them.
#include <filesystem>

namespace shell {

struct Folders {
  std::filesystem::path config;      // configuration folder
  std::filesystem::path local_data;  // local data folder
  std::filesystem::path data;        // data folder
  std::filesystem::path videos;      // the user's Movies folder; empty when it cannot be determined
  std::filesystem::path home;
};

}  // namespace shell
