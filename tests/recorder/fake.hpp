/*
 * Reads the fake encoder's log, one JSON object per run holding its pid and arguments, into Run
 * values. captures keeps only the runs that wrote segments, alive tests a pid, and eventually
 * polls a condition until a deadline.
 */
#pragma once
// The stand-in encoder program and its log, for the recorder tests.
#include <signal.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace recorder_test {

inline std::filesystem::path fake_encoder() {
  // VELMORAK_BUILD_DIR must be set.
  return std::filesystem::path(std::getenv("VELMORAK_BUILD_DIR")) / "tests" / "support" / "fake_encoder";
}

struct Run {
  int pid = 0;
  std::vector<std::string> args;
  bool capture() const {
    // The bound stops one short of the end, so args[i + 1] stays in range; a trailing "-f" never
    // counts.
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
    // nlohmann throws on a line that is not JSON, so one malformed line ends the whole read.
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

// Signal 0 only probes. A failure other than ESRCH, such as EPERM, still means the process exists.
inline bool alive(int pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Polls `done` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the deadline, so a condition met during the final sleep still counts.
  return done();
}

}  // namespace recorder_test
