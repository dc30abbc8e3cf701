/*
 * Parses a demo once per inspect and answers the later player, kill and plan queries from that
 * parse. `demo_movie_inspect` parses on the calling thread while `ReadingTicker` reports progress
 * from a detached thread that reads a shared byte counter. The parsed match is kept in `last_read`
 * only when it has players. The other queries answer "demoNotFound" unless that single entry holds
 * the same demo id, so an inspect must come first. Kill lines are read on first use and kept in
 * `last_lines`.
 */
#include "demo_movie/analysis.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "demo_movie/kills.hpp"
#include "demo_movie/overview.hpp"
#include "demo_movie/parse.hpp"
#include "shell/runtime.hpp"

namespace demo_movie {

namespace {

// Reports the share of the file read while a parse runs on another thread.
class ReadingTicker {
 public:
  // `Shared` is held through a shared pointer, so the detached thread keeps it alive. `started_`
  // records whether the thread exists, which decides whether the destructor waits.
  ReadingTicker(shell::App& app, parse::Counter counter, std::uint64_t size, std::chrono::milliseconds period)
      : shared_(std::make_shared<Shared>()) {
    // Without a ticker the demo is still read, only without progress events.
    started_ = shell::spawn_detached("demo movie", [&app, shared = shared_, counter = std::move(counter), size,
                                                    period] { run(app, *shared, *counter, size, period); });
  }
  ReadingTicker(const ReadingTicker&) = delete;
  ReadingTicker& operator=(const ReadingTicker&) = delete;

  // Ends the ticker after one last event and waits for it, so no reading event follows the command's answer.
  ~ReadingTicker() {
    // Setting `done` wakes the thread early. It then sends one last event and sets `ended`, which
    // this wait needs.
    std::unique_lock lock(shared_->mu);
    shared_->done = true;
    shared_->cv.notify_all();
    if (started_) shared_->cv.wait(lock, [&] { return shared_->ended; });
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool ended = false;
  };

  // Each period, or at once when `done` is set, this sends the share read, capped at 1.0: 30 MB
  // read of 60 MB sends 0.5. Nothing is sent while the counter is still 0.
  static void run(shell::App& app, Shared& shared, const std::atomic<std::uint64_t>& counter, std::uint64_t size,
                  std::chrono::milliseconds period) {
    for (;;) {
      bool finished = false;
      {
        std::unique_lock lock(shared.mu);
        shared.cv.wait_for(lock, period, [&] { return shared.done; });
        finished = shared.done;
      }
      const std::uint64_t read = counter.load();
      if (read > 0) {
        // A failing emit is swallowed, so the loop always reaches `ended` and the destructor's
        // wait returns.
        try {
          app.emit("demo-movie://reading",
                   std::min(static_cast<double>(read) / static_cast<double>(size), 1.0));
        } catch (...) {
        }
      }
      if (finished) break;
    }
    std::lock_guard lock(shared.mu);
    shared.ended = true;
    shared.cv.notify_all();
  }

  std::shared_ptr<Shared> shared_;
  bool started_ = false;
};

}  // namespace

std::shared_ptr<const rounds::DemoMatch> known_read(DemoMovie& state, std::string_view demo_id) {
  std::lock_guard lock(state.last_read.mu);
  // A returned shared pointer keeps the match alive for the caller even if a later inspect
  // replaces the entry.
  if (state.last_read.entry && state.last_read.entry->first == demo_id) return state.last_read.entry->second;
  return nullptr;
}

std::shared_ptr<const lines::KillLines> known_lines(DemoMovie& state, std::string_view demo_id) {
  std::lock_guard lock(state.last_lines.mu);
  if (state.last_lines.entry && state.last_lines.entry->first == demo_id) return state.last_lines.entry->second;
  // An unknown demo id gives empty kill lines, which are not cached. The lines file is read while
  // the lock is held, so concurrent callers read it once.
  auto path = state.ids.path(demo_id);
  if (!path) return std::make_shared<const lines::KillLines>();
  auto read = std::make_shared<const lines::KillLines>(lines::read(*path));
  // Only one demo's lines are kept; a different id replaces the entry.
  state.last_lines.entry.emplace(std::string(demo_id), read);
  return read;
}

std::vector<MoviePlayer> movie_players(const rounds::DemoMatch& match, std::optional<PlayerId> you) {
  // The kills that of_player would list, counted for every player in one pass.
  std::set<std::uint32_t> rounds;
  for (const rounds::Round& round : match.rounds) rounds.insert(round.number);
  std::map<PlayerId, std::uint32_t> counts;
  for (const rounds::Kill& kill : match.kills) {
    // A kill counts only when it is not a suicide, the attacker was on team 2 or 3, the two teams
    // differed, and its round is one of the match's rounds.
    if (kill.attacker != kill.victim && (kill.attacker_team == 2 || kill.attacker_team == 3) &&
        kill.attacker_team != kill.victim_team && rounds.contains(kill.round))
      ++counts[kill.attacker];
  }
  std::vector<MoviePlayer> out;
  for (const auto& [id, name] : match.names) {
    const auto found = counts.find(id);
    // Players without a counted kill are left out of the list.
    if (found == counts.end()) continue;
    out.push_back({std::to_string(id), name, you.has_value() && *you == id, found->second});
  }
  // You come first, then more kills, then the name. The stable sort keeps `names` order for equal
  // names.
  std::stable_sort(out.begin(), out.end(), [](const MoviePlayer& a, const MoviePlayer& b) {
    if (a.you != b.you) return a.you;
    if (a.kills != b.kills) return a.kills > b.kills;
    return a.name < b.name;
  });
  return out;
}

nlohmann::ordered_json to_json(const MoviePlayer& player) {
  nlohmann::ordered_json j;
  j["steamId"] = player.steam_id;
  j["name"] = player.name;
  j["you"] = player.you;
  j["kills"] = player.kills;
  return j;
}

base::Result<nlohmann::ordered_json> demo_movie_inspect(shell::App& app, const std::string& demo_id,
                                                        std::chrono::milliseconds period) {
  auto& state = app.state<DemoMovie>();
  VEL_TRY(const auto path, state.ids.path(demo_id));
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::error_code ec;
  const std::uint64_t length = std::filesystem::file_size(path, ec);
  // An unreadable or empty file counts as size 1, which avoids dividing by zero; its ratio is then
  // capped at 1.0.
  const std::uint64_t size = ec || length == 0 ? 1 : length;

  base::Result<rounds::DemoMatch> read = base::fail("demoUnreadable");
  {
    // The ticker's scope ends before the result is checked, so its last event comes before the
    // answer.
    ReadingTicker ticker(app, counter, size, period);
    // Nothing else holds this flag: an inspect is not cancelled.
    read = parse::read_tracked(path, std::make_shared<std::atomic<bool>>(false), counter);
  }
  if (!read) return base::fail(read.error());

  auto match = std::make_shared<const rounds::DemoMatch>(std::move(*read));
  overview::DemoOverview answer{demo_id, match->map, overview::players(*match, std::nullopt)};
  // A demo without players is not cached, so the entry from an earlier inspect stays.
  if (answer.players.empty()) return base::fail("nothingToFilm");
  {
    std::lock_guard lock(state.last_read.mu);
    state.last_read.entry.emplace(demo_id, std::move(match));
  }
  return overview::to_json(answer);
}

base::Result<nlohmann::ordered_json> demo_movie_movie_players(DemoMovie& state, std::string_view demo_id) {
  const auto match = known_read(state, demo_id);
  if (!match) return base::fail("demoNotFound");
  auto out = nlohmann::ordered_json::array();
  // No player is passed as you, so none is marked.
  for (const MoviePlayer& p : movie_players(*match, std::nullopt)) out.push_back(to_json(p));
  return out;
}

base::Result<director::MovieKills> demo_movie_kills(DemoMovie& state, std::string_view demo_id,
                                                    std::string_view player) {
  const auto match = known_read(state, demo_id);
  if (!match) return base::fail("demoNotFound");
  VEL_TRY(const PlayerId id, director::parse_player(player));
  const auto lines = known_lines(state, demo_id);
  return director::movie_kills(*match, id, *lines);
}

base::Result<std::vector<director::Shot>> demo_movie_plan(DemoMovie& state, std::string_view demo_id,
                                                          std::string_view player,
                                                          std::span<const director::KillChoice> choices,
                                                          const director::Direction& direction) {
  const auto match = known_read(state, demo_id);
  if (!match) return base::fail("demoNotFound");
  VEL_TRY(const PlayerId id, director::parse_player(player));
  const auto lines = known_lines(state, demo_id);
  return director::movie_plan(*match, id, *lines, choices, direction);
}

}  // namespace demo_movie
