#pragma once
// The stand-in encoder program and the log of its runs.
#include <signal.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace testing_support {

// ctest sets VELMORAK_BUILD_DIR; a test binary started by hand needs it too.
inline std::filesystem::path fake_encoder() {
  const char* dir = std::getenv("VELMORAK_BUILD_DIR");
  if (dir == nullptr) throw std::runtime_error("VELMORAK_BUILD_DIR is not set");
  return std::filesystem::path(dir) / "tests" / "support" / "fake_encoder";
}

struct Run {
  int pid = 0;
  std::vector<std::string> args;
  bool capture() const {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "-f" && args[i + 1] == "segment") return true;
    }
    return false;
  }
};

// Every run of the fake program logged to `log`.
inline std::vector<Run> runs(const std::filesystem::path& log) {
  std::vector<Run> out;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line);
    out.push_back({j["pid"].get<int>(), j["args"].get<std::vector<std::string>>()});
  }
  return out;
}

inline std::vector<Run> captures(const std::filesystem::path& log) {
  std::vector<Run> out;
  for (auto& r : runs(log)) {
    if (r.capture()) out.push_back(std::move(r));
  }
  return out;
}

inline bool alive(int pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

}  // namespace testing_support
