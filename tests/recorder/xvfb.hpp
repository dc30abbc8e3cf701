#pragma once
// A private X server for one test: Xvfb on a free display number, ended with the test.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "base/process.hpp"

namespace recorder_test {

class Xvfb {
 public:
  // None when Xvfb is not installed or does not come up.
  static std::optional<Xvfb> start(const std::string& geometry = "1280x720x24") {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) return std::nullopt;
    for (int n = 140; n < 240; ++n) {
      auto socket = std::filesystem::path("/tmp/.X11-unix") / ("X" + std::to_string(n));
      auto lock = std::filesystem::path("/tmp") / (".X" + std::to_string(n) + "-lock");
      if (std::filesystem::exists(socket) || std::filesystem::exists(lock)) continue;
      base::Command c;
      c.program = "/usr/bin/Xvfb";
      c.args = {":" + std::to_string(n), "-screen", "0", geometry, "-nolisten", "tcp", "-br", "+extension", "RANDR"};
      c.capture_stdout = false;
      c.capture_stderr = false;
      auto child = base::Child::spawn(c);
      if (!child) return std::nullopt;
      for (int i = 0; i < 200; ++i) {
        if (std::filesystem::exists(socket)) {
          Xvfb x;
          x.display_ = ":" + std::to_string(n);
          x.child_ = std::move(*child);
          return x;
        }
        if (child->try_wait()) break;  // lost the race for this number
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    return std::nullopt;
  }

  const std::string& display() const { return display_; }

 private:
  std::string display_;
  base::Child child_;  // killed and reaped with the handle
};

}  // namespace recorder_test
