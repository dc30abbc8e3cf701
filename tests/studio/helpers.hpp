#pragma once
// Shared pieces of the studio tests: an in-process application that records its events, the stand-in encoder's
// runs, environment overrides, waiting on a condition and small file helpers.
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
#include "support/encoder_log.hpp"
#include "support/env.hpp"
#include "support/event_log.hpp"
#include "support/lasting_app.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace studio_test {

using namespace std::chrono_literals;

using testing_support::fake_encoder;

// Sets an environment variable for the scope.
class Env : public testing_support::ScopedEnv {
 public:
  Env(std::string name, const std::string& value) : ScopedEnv({{std::move(name), value}}) {}
};

// The shared poll with a longer default limit: proxies run a real encoder on a shared machine.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  return testing_support::eventually(done, limit);
}

// An application for one test, with its events. Worker threads started by the code under test keep a reference to
// it for the rest of the process, so it is never destroyed.
struct TestApp {
  shell::App* app;
  testing_support::EventLog log;

  explicit TestApp(const testing_support::TempHome& home) : app(&testing_support::lasting_app(home.folders())) {
    log.attach(*app);
  }
  std::vector<nlohmann::json> events(const std::string& name) const { return log.seen(name); }
  std::optional<nlohmann::json> last(const std::string& name) const { return log.last(name); }
};

// Every run of the stand-in encoder: its arguments.
inline std::vector<std::vector<std::string>> runs(const std::filesystem::path& log) {
  std::vector<std::vector<std::string>> out;
  for (auto& r : testing_support::runs(log)) out.push_back(std::move(r.args));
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
