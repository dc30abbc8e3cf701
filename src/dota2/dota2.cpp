// Dota 2: from the game's state pushes to events, kill streaks and automatic clips.
#include "dota2/dota2.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "base/diag.hpp"
#include "base/text.hpp"

namespace dota2 {

namespace {

using namespace std::chrono_literals;
using gsi::GameEvent;

constexpr std::string_view kPostGame = "DOTA_GAMERULES_STATE_POST_GAME";
// Real pushes report a handful of new kills; a counter that jumps further still gets only this many events.
constexpr std::uint32_t kMaxKillEvents = 32;
constexpr double kStreakGap = 18.0;
constexpr std::uint32_t kMinKills = 3;
constexpr auto kLongestWait = 20s;
constexpr auto kWindow = 150s;
constexpr std::uint64_t kClipTailMs = 5000;

const gsi::Rules kRules{"dota2", kMinKills, kWindow, kClipTailMs};

std::optional<std::string_view> streak_label(std::uint32_t kills) {
  if (kills >= 5) return "RAMPAGE";
  if (kills == 4) return "ULTRA KILL";
  if (kills == 3) return "TRIPLE KILL";
  if (kills == 2) return "DOUBLE KILL";
  return std::nullopt;
}

// "map" -> "matchid": a text, or a number in its JSON text form.
std::optional<std::string> match_id_of(const gsi::Json& p) {
  const gsi::Json* v = gsi::at(p, {"map", "matchid"});
  if (v == nullptr) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number()) return v->dump();
  return std::nullopt;
}

std::optional<std::int64_t> clock_of(const gsi::Json& p) {
  const gsi::Json* v = gsi::at(p, {"map", "clock_time"});
  if (v == nullptr) return std::nullopt;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v->get<std::uint64_t>());
  return std::nullopt;
}

// A counter is used only when the document carries it: the main menu sends an empty player and spectating nests
// players by team, and reading those as 0 would replay every kill as new when the real player block returns.
std::optional<std::uint32_t> counter(const gsi::Json& p, std::string_view key) {
  return gsi::count_at(p, {"player", key});
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

// The match block: a new match id, the match end, the game state. Answers the game's clock of this payload.
std::optional<std::int64_t> read_match(Inner& in, const gsi::Json& p, gsi::Pass& pass) {
  const gsi::Json* map = gsi::at(p, {"map"});
  if (map == nullptr || !map->is_object()) return std::nullopt;
  if (auto id = match_id_of(p); id && *id != "0" && (!in.match_id || *in.match_id != *id)) {
    in.match_id = std::move(*id);
    in.match_start = pass.now_ms();
    in.last_kills.reset();
    in.last_deaths.reset();
    in.streak_kills = 0;
    in.last_kill_clock.reset();
    in.seen_roshan.clear();
  }
  std::string game_state(gsi::text(p, {"map", "game_state"}).value_or(""));
  if (game_state == kPostGame && in.game_state != kPostGame) {
    std::optional<std::string> detail;
    if (auto win = gsi::text(p, {"map", "win_team"})) {
      auto team = gsi::text(p, {"player", "team_name"});
      if (!team || *win == "none")
        detail = std::string(*win);
      else
        detail = *win == *team ? "win" : "loss";
    }
    auto& e = pass.add("matchEnd");
    e.weapon = in.hero;
    e.detail = std::move(detail);
  }
  in.game_state = std::move(game_state);
  return clock_of(p);
}

// One kill of the player: the first of a payload may start a streak; the clock going backwards (game seconds after
// wall-clock seconds) also starts one. `how_many` counts kills beyond the events a payload gets.
void count_kill(Inner& in, double streak_clock, std::uint32_t how_many) {
  const double gap = in.last_kill_clock ? streak_clock - *in.last_kill_clock : 0.0;
  if (!in.last_kill_clock || in.streak_kills == 0 || gap > kStreakGap || gap < 0.0) {
    in.streak_number = saturating_add(in.streak_number, 1);
    in.streak_kills = how_many;
  } else {
    in.streak_kills = saturating_add(in.streak_kills, how_many);
  }
  in.last_kill_clock = streak_clock;
}

// The player block: hero, deaths and kills with their streaks. Answers false when the block belongs to another
// player (whose Roshan entries are then ignored too).
bool read_player(Inner& in, const gsi::Json& p, gsi::Pass& pass, std::optional<std::int64_t> clock) {
  const gsi::Json* player = gsi::at(p, {"player"});
  if (player == nullptr || !player->is_object()) return true;
  auto provider = gsi::text(p, {"provider", "steamid"});
  auto steamid = gsi::text(p, {"player", "steamid"});
  if (provider && steamid && *provider != *steamid) return false;
  if (auto name = gsi::text(p, {"hero", "name"})) in.hero = pretty_hero(*name);
  auto kills = counter(p, "kills");
  auto deaths = counter(p, "deaths");
  const double streak_clock = clock ? static_cast<double>(*clock) : static_cast<double>(pass.now_ms()) / 1000.0;

  if (deaths && in.last_deaths && *deaths > *in.last_deaths) {
    in.streak_kills = 0;
    in.last_kill_clock.reset();
    pass.add("death").weapon = in.hero;
  }
  if (kills && in.last_kills && *kills > *in.last_kills) {
    const std::uint32_t added = *kills - *in.last_kills;
    const std::uint32_t with_events = std::min(added, kMaxKillEvents);
    if (added > with_events) count_kill(in, streak_clock, added - with_events);
    for (std::uint32_t i = 0; i < with_events; ++i) {
      count_kill(in, streak_clock, 1);
      auto& e = pass.add("kill");
      e.weapon = in.hero;
      if (auto label = streak_label(in.streak_kills)) e.detail = std::string(*label);
      e.round = in.streak_number;
      e.round_kills = in.streak_kills;
      if (in.streak_kills >= 3) pass.repeat_as(in.streak_kills >= 5 ? "rampage" : "multiKill");
    }
  }
  if (kills) in.last_kills = kills;
  if (deaths) in.last_deaths = deaths;
  return true;
}

// Roshan kills listed in "events", each once per match.
void read_roshan(Inner& in, const gsi::Json& p, gsi::Pass& pass) {
  const gsi::Json* list = gsi::at(p, {"events"});
  if (list == nullptr || !list->is_array()) return;
  for (const auto& entry : *list) {
    auto type = gsi::text(entry, {"event_type"});
    if (!type || *type != "roshan_killed") continue;
    std::string key = "roshan_killed:";
    if (const gsi::Json* t = gsi::at(entry, {"game_time"})) key += t->dump();
    if (!in.seen_roshan.insert(key).second) continue;
    auto& e = pass.add("roshan");
    if (auto team = gsi::text(entry, {"killed_by_team"})) e.detail = std::string(*team);
  }
}

}  // namespace

std::uint16_t listen_port() { return gsi::port_from_env("VELMORAK_DOTA2_PORT", gsi::kDota2Port); }

Dota2::Dota2() : Game(gsi::default_env("dota2", listen_port())) {}

std::string pretty_hero(std::string_view name) {
  while (name.starts_with("npc_dota_hero_")) name.remove_prefix(14);
  return gsi::readable_words(name);
}

std::string clip_title(std::uint32_t count, const std::optional<std::string>& hero) {
  std::string label(streak_label(count).value_or(""));
  bool word_start = true;
  for (char& c : label) {
    if (c == ' ') {
      word_start = true;
      continue;
    }
    if (!word_start && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    word_start = false;
  }
  if (hero && !base::only_white_space(*hero)) return label + " \xC2\xB7 " + *hero;
  return label;
}

void prepare(shell::App& app) { gsi::prepare_game(app, app.state<Dota2>(), "dota2", on_update); }

void on_update(shell::App& app, const gsi::Json& p) {
  auto& d = app.state<Dota2>();
  gsi::Pass pass(app, d, kRules);
  if (!pass.authenticated(p)) return;
  Inner& in = d.inner;

  const auto clock = read_match(in, p, pass);
  const bool own_player = read_player(in, p, pass, clock);
  if (own_player) read_roshan(in, p, pass);

  const gsi::Switches sw = pass.received();
  const std::string match_text = in.match_id.value_or("");
  pass.settle({"death", "matchEnd"}, [&](const GameEvent& e) {
    if (!sw.auto_clip_dota || e.kind != "kill") return;
    const std::uint32_t count = e.round_kills.value_or(0);
    pass.offer_kill(fmt::format("{}#{}", match_text, e.round.value_or(0)), count, clip_title(count, e.weapon), e.time,
                    kLongestWait);
  });
}

bool write_events(shell::App& app, const std::filesystem::path& video, gsi::Wall start, gsi::Wall end) {
  auto& d = app.state<Dota2>();
  std::lock_guard lock(d.mu);
  std::optional<gsi::MatchRef> match;
  if (d.inner.match_id) match = gsi::MatchRef{*d.inner.match_id, d.inner.match_start};
  return gsi::write_events(video, "dota2", std::nullopt, match, d.inner.history, start, end);
}

Dota2Status status(shell::App& app) { return {gsi::game_state(app.state<Dota2>())}; }

}  // namespace dota2
