#pragma once
// The demo movie maker: its shared state and what the shell calls of it.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"

namespace demo_movie {

// A lock around a shared flag; a cancel stores into whichever flag the slot holds at that moment.
struct CancelSlot {
  std::mutex mu;
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);

  void set() {
    std::lock_guard lock(mu);
    flag->store(true);
  }
};

struct DemoMovie {
  std::mutex valve_urls_mu;
  std::map<std::string, std::string> valve_urls;  // never filled on this platform
  CancelSlot cancel;
  CancelSlot valve_cancel;
};

// The filming job's record; nothing writes it on this platform, so it is always the initial value.
nlohmann::ordered_json initial_progress();

namespace valve {
// Match-list mode: answers the exit code when the first argument after the program is the match-list switch.
std::optional<int> helper(const std::vector<std::string>& args);
}  // namespace valve

namespace job {
void recover_settings(shell::App& app);
}

// Takes one deep-link address.
void open_link(shell::App& app, const std::string& address);

}  // namespace demo_movie
