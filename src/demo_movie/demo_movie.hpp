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

#include "base/result.hpp"
#include "demo_movie/avatars.hpp"
#include "demo_movie/caches.hpp"
#include "demo_movie/demo_id.hpp"
#include "demo_movie/faceit.hpp"
#include "demo_movie/game.hpp"
#include "demo_movie/link.hpp"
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

// Deployment values handed over by the application's configuration at start-up.
struct Settings {
  avatars::FetchSettings avatars;  // the community host that serves profiles and the avatar domain
  std::string hlae_release_prefix;  // release downloads of the filming tool
};

struct DemoMovie {
  Settings settings;
  faceit::Listed listed;
  std::mutex avatars_mu;
  std::map<std::string, std::string> avatars;  // Steam id -> avatar address; successful lookups only
  demo_id::DemoIds ids;
  std::mutex link_mu;
  std::optional<link::DemoLink> link;  // the pending deep link, until the interface takes it
  std::mutex valve_urls_mu;
  std::map<std::string, std::string> valve_urls;  // never filled on this platform
  CancelSlot cancel;
  CancelSlot valve_cancel;
  // Lock order: last_lines before the lock inside ids; no other two of these locks are ever held together.
  LastRead last_read;    // written only by a successful inspect
  LastLines last_lines;  // replaced whenever kill lines are asked for another demo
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

// Takes one deep-link address: an accepted link is looked for on a thread of its own, stored as the pending link
// and announced with "demo-movie://link"; anything else is dropped.
void open_link(shell::App& app, const std::string& address);

// {"demoId", "name", "sizeBytes"}: the answer of every command that opens a demo.
nlohmann::ordered_json picked_demo(const std::string& id, const std::string& name, std::uint64_t size);

base::Result<nlohmann::ordered_json> demo_movie_pick(shell::App& app);
base::Result<nlohmann::ordered_json> demo_movie_open_dropped(shell::App& app, const std::string& name,
                                                             std::uint64_t size);
nlohmann::ordered_json demo_movie_take_link(DemoMovie& state);

// FACEIT demos in the Downloads folder, newest first; opening one emits "demo-movie://download" while it unpacks.
nlohmann::ordered_json demo_movie_faceit_demos(DemoMovie& state);
base::Result<nlohmann::ordered_json> demo_movie_faceit_open(shell::App& app, const std::string& key);

// Steam id -> avatar address for the ids that have one; never fails.
nlohmann::ordered_json demo_movie_avatars(DemoMovie& state, const std::vector<std::string>& steam_ids);
bool demo_movie_set_hlae_pin(DemoMovie& state, const hlae::Pin& pin);

}  // namespace demo_movie
