// Counter-Strike 2: from the game's state pushes to events, the ace cue and automatic clips.
#include "cs2/cs2.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/diag.hpp"
#include "base/text.hpp"

namespace cs2 {

namespace {

using namespace std::chrono_literals;
using gsi::GameEvent;

// Real pushes report at most five new kills; a counter that jumps further still gets only this many events.
constexpr std::uint32_t kMaxKillEvents = 32;
// The rules given to every pass: minimum kills, window and clip tail; `gsi::Rules` decides what
// they mean.
constexpr std::uint32_t kMinKills = 3;
constexpr auto kWindow = 160s;
constexpr std::uint64_t kClipTailMs = 3000;
// In the deathmatch-like modes, kills more than this many milliseconds apart start a new streak in
// `clip_key`.
constexpr std::uint64_t kStreakGapMs = 10000;

const gsi::Rules kRules{"cs2", kMinKills, kWindow, kClipTailMs};

// Events are tagged with one past the stored round counter. The value saturates at the largest
// uint32 so it never wraps to 0, and an unknown round stays unknown.
std::optional<std::uint32_t> plus_one(std::optional<std::uint32_t> r) {
  if (!r) return std::nullopt;
  return *r == 0xFFFFFFFFu ? *r : *r + 1;
}

// Takes the first weapon whose state is "active" in key order. If that entry has no name, the
// answer is none and later entries are not tried.
std::optional<std::string> active_weapon(const gsi::Json& payload) {
  const gsi::Json* weapons = gsi::at(payload, {"player", "weapons"});
  if (weapons == nullptr || !weapons->is_object()) return std::nullopt;
  // The document's object keeps its keys in byte order, which is the order the weapons are examined in.
  for (const auto& [key, entry] : weapons->items()) {
    auto state = gsi::text(entry, {"state"});
    if (!state || *state != "active") continue;
    auto name = gsi::text(entry, {"name"});
    if (!name) return std::nullopt;
    std::string_view n = *name;
    while (n.starts_with("weapon_")) n.remove_prefix(7);
    return std::string(n);
  }
  return std::nullopt;
}

std::string clip_title(std::uint32_t count, bool deathmatch, const std::optional<std::string>& map) {
  // Outside deathmatch five or more kills read "ACE"; otherwise the count is used, so 5 kills in
  // deathmatch give "5K" and 3 anywhere give "3K".
  std::string label = count > 4 && !deathmatch ? std::string("ACE") : fmt::format("{}K", count);
  if (!map || base::only_white_space(*map)) return label;
  return label + " \xC2\xB7 " + map_title(*map);
}

// The map section: match identity, match end, mode and the round counter. Answers the round of this payload's
// events.
std::optional<std::uint32_t> read_map(GsiState& g, const gsi::Json& p, gsi::Pass& pass) {
  // A push without a map section leaves match state alone and tags its events with the current
  // round.
  if (!p.contains("map")) return plus_one(g.round);
  auto name = gsi::text(p, {"map", "name"});
  std::string phase(gsi::text(p, {"map", "phase"}).value_or(""));
  bool new_match = false;
  if (name) {
    // A match is new when no map is known yet, when the map name changed, or when a same-map push
    // leaves "gameover". Clearing kills and deaths makes the next counters a baseline rather than
    // a burst of kills.
    new_match = !g.map || *g.map != *name || (g.map_phase == "gameover" && phase != "gameover");
    if (new_match) {
      g.map = std::string(*name);
      g.match_id = fmt::format("{}-{}", *name, pass.now_ms());
      g.match_start = pass.now_ms();
      g.kills.reset();
      g.deaths.reset();
    }
  }
  // Only the step into "gameover" gives a matchEnd, so repeated game-over pushes yield one event.
  if (phase == "gameover" && g.map_phase != "gameover") {
    auto& e = pass.add("matchEnd");
    if (name) e.detail = std::string(*name);
  }
  g.map_phase = phase;
  if (auto mode = gsi::text(p, {"map", "mode"})) g.mode = std::string(*mode);
  if (auto r = gsi::count_at(p, {"map", "round"})) {
    // A round counter that falls back outside a new match means the match restarted.
    if (!new_match && g.round && *r < *g.round) g.start_match(pass.now_ms());
    const bool advanced = !new_match && g.round && *r > *g.round;
    const auto old_round = g.round;
    g.round = *r;
    // When this push moved the counter, its events belong to the round just finished. With a
    // stored 4 and a pushed 5, the events are tagged 5 even though later pushes at round 5 tag 6.
    if (advanced) return plus_one(old_round);
  }
  return plus_one(g.round);
}

// The round section: its start, its end and the bomb, when the round phase changed.
void read_round(GsiState& g, const gsi::Json& p, gsi::Pass& pass, std::optional<std::uint32_t> event_round) {
  if (!p.contains("round")) return;
  std::string phase(gsi::text(p, {"round", "phase"}).value_or(""));
  // A repeated phase does nothing, so the bomb state is examined only on a phase change.
  if (phase == g.round_phase) return;
  if (phase == "live") {
    // The headshot count is reset here because `read_player` runs afterwards and compares against
    // it.
    pass.add("roundStart").round = plus_one(g.round);
    g.round_headshots = 0;
  }
  if (phase == "over") {
    auto& e = pass.add("roundEnd");
    e.round = event_round;
    if (auto win = gsi::text(p, {"round", "win_team"})) e.detail = std::string(*win);
  }
  if (auto bomb = gsi::text(p, {"round", "bomb"})) {
    if (*bomb == "planted" || *bomb == "defused" || *bomb == "exploded") pass.add("bomb").detail = std::string(*bomb);
  }
  g.round_phase = phase;
}

// The player's match counters: one event per new kill (a headshot for the newest when the round's headshots rose,
// a multi-kill or ace after it from three round kills on), one for any number of new deaths.
void read_counters(GsiState& g, const gsi::Json& p, gsi::Pass& pass, std::optional<std::uint32_t> event_round,
                   std::uint32_t round_hs, const std::optional<std::string>& weapon) {
  auto round_kills = gsi::count_at(p, {"player", "state", "round_kills"});
  std::uint32_t kills = gsi::count_at(p, {"player", "match_stats", "kills"}).value_or(0);
  std::uint32_t deaths = gsi::count_at(p, {"player", "match_stats", "deaths"}).value_or(0);
  // A counter that went down means a new match: `start_match` clears kills and deaths, so neither
  // branch below fires and these values become the baseline.
  if ((g.kills && *g.kills > kills) || (g.deaths && *g.deaths > deaths)) g.start_match(pass.now_ms());
  // The first sighting of the counters (no stored kills) gives no events.
  if (g.kills && kills > *g.kills) {
    std::uint32_t n = std::min(kills - *g.kills, kMaxKillEvents);
    // Kills are emitted oldest first, with k counting down to 0. With 2 new kills and round_kills
    // 4, k=1 gives c=3 (a kill plus multiKill), and k=0 gives c=4 (a headshot if headshots rose,
    // plus multiKill).
    for (std::uint32_t k = n; k-- > 0;) {
      // When round_kills is missing or smaller than k, c is 0, and the event still records one
      // round kill.
      std::uint32_t c = round_kills && *round_kills >= k ? *round_kills - k : 0;
      auto& e = pass.add(k == 0 && round_hs > g.round_headshots ? "headshot" : "kill");
      e.weapon = weapon;
      e.round = event_round;
      e.round_kills = std::max<std::uint32_t>(c, 1);
      if (c >= 3) pass.repeat_as(c >= 5 ? "ace" : "multiKill");
    }
  }
  if (g.deaths && deaths > *g.deaths) {
    // Any rise in deaths, however large, gives one death event.
    auto& e = pass.add("death");
    e.weapon = weapon;
    e.round = event_round;
  }
  g.kills = kills;
  g.deaths = deaths;
}

// The player section, only for the player whose game this is (not someone being spectated).
void read_player(GsiState& g, const gsi::Json& p, gsi::Pass& pass, std::optional<std::uint32_t> event_round) {
  if (!p.contains("player")) return;
  auto provider = gsi::text(p, {"provider", "steamid"});
  auto player = gsi::text(p, {"player", "steamid"});
  // When the provider names a player, only that player's section is read. When it names none, any
  // player section is accepted.
  if (provider && (!player || *player != *provider)) return;
  std::uint32_t round_hs = gsi::count_at(p, {"player", "state", "round_killhs"}).value_or(0);
  // Round headshots are stored even when there are no match stats to compare against.
  if (gsi::at(p, {"player", "match_stats"}) != nullptr)
    read_counters(g, p, pass, event_round, round_hs, active_weapon(p));
  g.round_headshots = round_hs;
}

// The key and kill count of a kill offered for a clip: per round, or per streak in the deathmatch-like modes.
std::pair<std::string, std::uint32_t> clip_key(Inner& in, const GameEvent& e, bool deathmatch) {
  // Outside deathmatch a key is "<match>#<round>" and the count is the round's kills, so kills in
  // one round share one key.
  if (!deathmatch) return {fmt::format("{}#{}", in.gsi.match_id, e.round.value_or(0)), e.round_kills.value_or(0)};
  // Time going backwards counts as no gap. For kills at 1000, 8000 and 20000 ms the counts are 1
  // and 2, then a new streak starts at 20000 with count 1, because the gap of 12000 exceeds 10000.
  std::uint64_t gap = e.time > in.streak_last_kill ? e.time - in.streak_last_kill : 0;
  if (in.streak_count == 0 || gap > kStreakGapMs) {
    in.streak_start = e.time;
    in.streak_count = 1;
  } else if (in.streak_count < 0xFFFFFFFFu) {
    ++in.streak_count;
  }
  in.streak_last_kill = e.time;
  return {fmt::format("{}~{}", in.gsi.match_id, in.streak_start), in.streak_count};
}

}  // namespace

std::uint16_t listen_port() { return gsi::port_from_env("VELMORAK_CS2_PORT", gsi::kCs2Port); }

Cs2::Cs2() : Game(gsi::default_env("cs2", listen_port())) {}

// Without a known map the id starts with "map". Round and phases are left as they were.
void GsiState::start_match(std::uint64_t now_ms) {
  match_id = fmt::format("{}-{}", map ? *map : std::string("map"), now_ms);
  match_start = now_ms;
  kills.reset();
  deaths.reset();
}

// Only one known two-letter prefix is stripped: "de_dust2" gives "Dust II" and "de_mirage" gives
// readable_words("mirage"). An unknown prefix keeps the whole name.
std::string map_title(std::string_view map) {
  std::string_view rest = map;
  if (auto us = map.find('_'); us != std::string_view::npos) {
    auto prefix = map.substr(0, us);
    if (prefix == "de" || prefix == "cs" || prefix == "ar" || prefix == "dz" || prefix == "gd") rest = map.substr(us + 1);
  }
  if (rest == "dust2") return "Dust II";
  return gsi::readable_words(rest);
}

void prepare(shell::App& app) { gsi::prepare_game(app, app.state<Cs2>(), "cs2", on_update); }

void on_update(shell::App& app, const gsi::Json& p) {
  auto& cs = app.state<Cs2>();
  gsi::Pass pass(app, cs, kRules);
  if (!pass.authenticated(p)) return;
  Inner& in = cs.inner;
  GsiState& g = in.gsi;

  // The order matters. `read_map` fixes the event round before the counter is replaced,
  // `read_round` resets the round's headshots, and then `read_player` compares against them.
  const auto event_round = read_map(g, p, pass);
  read_round(g, p, pass, event_round);
  read_player(g, p, pass, event_round);

  const gsi::Switches sw = pass.received();
  const bool warmup = g.map_phase == "warmup";
  const bool deathmatch = g.mode == "deathmatch" || g.mode == "gungameprogressive";
  // This is the longest wait passed with each kill offered for a clip: 12 s in deathmatch-like
  // modes, 45 s otherwise.
  const gsi::Delay longest_wait = deathmatch ? gsi::Delay(12s) : gsi::Delay(45s);

  pass.settle({"roundEnd", "matchEnd", "death"}, [&](const GameEvent& e) {
    // The ace cue needs exactly five round kills outside deathmatch and warmup. It plays only when
    // sound effects are on and recording is under way.
    const bool ace = e.kind == "ace" && e.round_kills == 5u && !deathmatch && !warmup;
    if (ace && sw.sound_effects && cs.env.is_recording(app)) cs.env.ace_cue(app);
    // Only kill and headshot events are offered for clips, never during warmup; the streak state
    // in `clip_key` therefore advances only here.
    if (!warmup && sw.auto_clip && (e.kind == "kill" || e.kind == "headshot")) {
      auto [key, count] = clip_key(in, e, deathmatch);
      pass.offer_kill(key, count, clip_title(count, deathmatch, g.map), e.time, longest_wait);
    }
  });
}

bool write_events(shell::App& app, const std::filesystem::path& video, gsi::Wall start, gsi::Wall end) {
  auto& cs = app.state<Cs2>();
  std::lock_guard lock(cs.mu);
  const GsiState& g = cs.inner.gsi;
  std::optional<gsi::MatchRef> match;
  // A match reference is passed only once a match id has been set.
  if (!g.match_id.empty()) match = gsi::MatchRef{g.match_id, g.match_start};
  return gsi::write_events(video, "cs2", g.map, match, cs.inner.history, start, end);
}

Cs2Status status(shell::App& app) { return {gsi::game_state(app.state<Cs2>())}; }

}  // namespace cs2
