#pragma once
// Shared pieces of the studio tests: an in-process application that records its events, the stand-in encoder,
// environment overrides and waiting on a condition.
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "shell/app.hpp"
#include "support/env.hpp"
#include "support/lasting_app.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace studio_test {

using namespace std::chrono_literals;

inline std::filesystem::path fake_encoder() {
  return std::filesystem::path(std::getenv("VELMORAK_BUILD_DIR")) / "tests" / "support" / "fake_encoder";
}

// Sets an environment variable for the scope.
class Env : public testing_support::ScopedEnv {
 public:
  Env(std::string name, const std::string& value) : ScopedEnv({{std::move(name), value}}) {}
};

// The shared poll with a longer default limit: proxies run a real encoder on a shared machine.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  return testing_support::eventually(done, limit);
}

struct Event {
  std::string name;
  nlohmann::json payload;
};

// An application for one test. Worker threads started by the code under test keep a reference to it for the rest
// of the process, so it is never destroyed.
struct TestApp {
  shell::App* app;
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<Event>> log = std::make_shared<std::vector<Event>>();

  explicit TestApp(const testing_support::TempHome& home) : app(&testing_support::lasting_app(home.folders())) {
    app->set_event_sink([mu = mu, log = log](std::string_view name, const nlohmann::ordered_json& payload) {
      std::lock_guard lock(*mu);
      log->push_back({std::string(name), nlohmann::json::parse(payload.dump())});
    });
  }
  std::vector<nlohmann::json> events(const std::string& name) const {
    std::lock_guard lock(*mu);
    std::vector<nlohmann::json> out;
    for (const auto& e : *log) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }
  std::optional<nlohmann::json> last(const std::string& name) const {
    auto all = events(name);
    if (all.empty()) return std::nullopt;
    return all.back();
  }
};

// Every run of the stand-in encoder: its arguments.
inline std::vector<std::vector<std::string>> runs(const std::filesystem::path& log) {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line)["args"].get<std::vector<std::string>>());
  return out;
}

inline bool run_ffmpeg(std::vector<std::string> args) {
  base::Command c("ffmpeg", std::move(args));
  c.args.insert(c.args.begin(), {"-hide_banner", "-loglevel", "error", "-y"});
  auto r = base::run(c, std::chrono::minutes(5));
  return r && r->success();
}

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace studio_test
