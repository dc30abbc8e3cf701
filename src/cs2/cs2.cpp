// Counter-Strike 2: from the game's state pushes to events, the ace cue and automatic clips.
#include "cs2/cs2.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/diag.hpp"

namespace cs2 {

namespace {

using namespace std::chrono_literals;
using gsi::GameEvent;

// Real pushes report at most five new kills; a counter that jumps further still gets only this many events.
constexpr std::uint32_t kMaxKillEvents = 32;
constexpr std::uint32_t kMinKills = 3;
constexpr auto kWindow = 160s;
constexpr std::uint64_t kClipTailMs = 3000;
constexpr std::uint64_t kStreakGapMs = 10000;

std::optional<std::uint32_t> plus_one(std::optional<std::uint32_t> r) {
  if (!r) return std::nullopt;
  return *r == 0xFFFFFFFFu ? *r : *r + 1;
}

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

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
  std::string label = count > 4 && !deathmatch ? std::string("ACE") : fmt::format("{}K", count);
  if (!map || blank(*map)) return label;
  return label + " \xC2\xB7 " + map_title(*map);
}

}  // namespace

std::uint16_t listen_port() { return gsi::port_from_env("VELMORAK_CS2_PORT", gsi::kCs2Port); }

Cs2::Cs2() : env(gsi::default_env("cs2", listen_port())) {}

void GsiState::start_match(std::uint64_t now_ms) {
  match_id = fmt::format("{}-{}", map ? *map : std::string("map"), now_ms);
  match_start = now_ms;
  kills.reset();
  deaths.reset();
}

std::string map_title(std::string_view map) {
  std::string_view rest = map;
  if (auto us = map.find('_'); us != std::string_view::npos) {
    auto prefix = map.substr(0, us);
    if (prefix == "de" || prefix == "cs" || prefix == "ar" || prefix == "dz" || prefix == "gd") rest = map.substr(us + 1);
  }
  if (rest == "dust2") return "Dust II";
  std::string out;
  while (!rest.empty()) {
    auto us = rest.find('_');
    auto piece = rest.substr(0, us);
    rest = us == std::string_view::npos ? std::string_view{} : rest.substr(us + 1);
    if (piece.empty()) continue;
    if (!out.empty()) out += ' ';
    out += gsi::upper_first(piece);
  }
  return out;
}

void prepare(shell::App& app) { gsi::prepare_game(app, app.state<Cs2>(), "cs2", on_update); }

void on_update(shell::App& app, const gsi::Json& p) {
  auto& cs = app.state<Cs2>();
  const auto& env = cs.env;
  const std::uint64_t now_ms = gsi::epoch_ms(env.wall_now());
  std::lock_guard lock(cs.mu);
  Inner& in = cs.inner;
  GsiState& g = in.gsi;

  auto given = gsi::text(p, {"auth", "token"});
  if (!in.token || !given || !gsi::token_matches(*in.token, *given)) return;

  std::vector<GameEvent> events;
  auto event = [&](std::string_view kind) -> GameEvent& {
    events.push_back(GameEvent{});
    events.back().kind = kind;
    events.back().time = now_ms;
    return events.back();
  };

  // Map: match identity, match end, mode and the round counter.
  bool advanced = false;
  std::optional<std::uint32_t> old_round;
  if (p.contains("map")) {
    auto name = gsi::text(p, {"map", "name"});
    std::string phase(gsi::text(p, {"map", "phase"}).value_or(""));
    bool new_match = false;
    if (name) {
      new_match = !g.map || *g.map != *name || (g.map_phase == "gameover" && phase != "gameover");
      if (new_match) {
        g.map = std::string(*name);
        g.match_id = fmt::format("{}-{}", *name, now_ms);
        g.match_start = now_ms;
        g.kills.reset();
        g.deaths.reset();
      }
    }
    if (phase == "gameover" && g.map_phase != "gameover") {
      auto& e = event("matchEnd");
      if (name) e.detail = std::string(*name);
    }
    g.map_phase = phase;
    if (auto mode = gsi::text(p, {"map", "mode"})) g.mode = std::string(*mode);
    if (auto r = gsi::count_at(p, {"map", "round"})) {
      if (!new_match && g.round && *r < *g.round) g.start_match(now_ms);
      advanced = !new_match && g.round && *r > *g.round;
      if (advanced) old_round = g.round;
      g.round = *r;
    }
  }
  const std::optional<std::uint32_t> event_round = advanced ? plus_one(old_round) : plus_one(g.round);

  // Round: its start, its end and the bomb.
  if (p.contains("round")) {
    std::string phase(gsi::text(p, {"round", "phase"}).value_or(""));
    if (phase != g.round_phase) {
      if (phase == "live") {
        event("roundStart").round = plus_one(g.round);
        g.round_headshots = 0;
      }
      if (phase == "over") {
        auto& e = event("roundEnd");
        e.round = event_round;
        if (auto win = gsi::text(p, {"round", "win_team"})) e.detail = std::string(*win);
      }
      if (auto bomb = gsi::text(p, {"round", "bomb"})) {
        if (*bomb == "planted" || *bomb == "defused" || *bomb == "exploded") event("bomb").detail = std::string(*bomb);
      }
      g.round_phase = phase;
    }
  }

  // Player: kills, headshots and deaths, only for the player whose game this is.
  if (p.contains("player")) {
    auto provider = gsi::text(p, {"provider", "steamid"});
    auto player = gsi::text(p, {"player", "steamid"});
    if (!provider || (player && *player == *provider)) {
      auto round_kills = gsi::count_at(p, {"player", "state", "round_kills"});
      std::uint32_t round_hs = gsi::count_at(p, {"player", "state", "round_killhs"}).value_or(0);
      auto weapon = active_weapon(p);
      if (gsi::at(p, {"player", "match_stats"}) != nullptr) {
        std::uint32_t kills = gsi::count_at(p, {"player", "match_stats", "kills"}).value_or(0);
        std::uint32_t deaths = gsi::count_at(p, {"player", "match_stats", "deaths"}).value_or(0);
        if ((g.kills && *g.kills > kills) || (g.deaths && *g.deaths > deaths)) g.start_match(now_ms);
        if (g.kills && kills > *g.kills) {
          std::uint32_t n = std::min(kills - *g.kills, kMaxKillEvents);
          for (std::uint32_t k = n; k-- > 0;) {
            std::uint32_t c = round_kills && *round_kills >= k ? *round_kills - k : 0;
            auto& e = event(k == 0 && round_hs > g.round_headshots ? "headshot" : "kill");
            e.weapon = weapon;
            e.round = event_round;
            e.round_kills = std::max<std::uint32_t>(c, 1);
            if (c >= 3) {
              GameEvent multi = events.back();
              multi.kind = c >= 5 ? "ace" : "multiKill";
              events.push_back(std::move(multi));
            }
          }
        }
        if (g.deaths && deaths > *g.deaths) {
          auto& e = event("death");
          e.weapon = weapon;
          e.round = event_round;
        }
        g.kills = kills;
        g.deaths = deaths;
      }
      g.round_headshots = round_hs;
    }
  }

  in.last_update = env.mono_now();
  const auto now = *in.last_update;
  const gsi::Switches sw = env.switches(app);
  const bool warmup = g.map_phase == "warmup";
  const bool deathmatch = g.mode == "deathmatch" || g.mode == "gungameprogressive";
  const gsi::Delay longest_wait = deathmatch ? gsi::Delay(12s) : gsi::Delay(45s);

  bool hasten = false;
  for (auto& e : events) {
    if (e.kind == "ace" && e.round_kills == 5u && !deathmatch && !warmup && sw.sound_effects && env.is_recording(app))
      env.ace_cue(app);

    if (!warmup && sw.auto_clip && (e.kind == "kill" || e.kind == "headshot")) {
      std::string key;
      std::uint32_t count;
      if (deathmatch) {
        std::uint64_t gap = e.time > in.streak_last_kill ? e.time - in.streak_last_kill : 0;
        if (in.streak_count == 0 || gap > kStreakGapMs) {
          in.streak_start = e.time;
          in.streak_count = 1;
        } else if (in.streak_count < 0xFFFFFFFFu) {
          ++in.streak_count;
        }
        in.streak_last_kill = e.time;
        key = fmt::format("{}~{}", g.match_id, in.streak_start);
        count = in.streak_count;
      } else {
        key = fmt::format("{}#{}", g.match_id, e.round.value_or(0));
        count = e.round_kills.value_or(0);
      }

      if (auto taken = in.auto_clip.take_for_new_key(key))
        env.now_thread([&app, req = std::move(*taken)] { save(app, req); });

      if (!in.clip_anchor || in.clip_anchor->first != key) in.clip_anchor.emplace(key, e.time);
      gsi::AutoClipRequest request{clip_title(count, deathmatch, g.map), gsi::from_epoch_ms(in.clip_anchor->second),
                              gsi::from_epoch_ms(e.time + kClipTailMs)};
      if (auto t = in.auto_clip.on_kill(key, count, kMinKills, now, longest_wait, kWindow, std::move(request)))
        env.timer(t->delay, [&app, seq = t->seq] { auto_clip(app, seq); });
    }

    if (e.kind == "roundEnd" || e.kind == "matchEnd" || e.kind == "death") hasten = true;
    in.history.push_back(std::move(e));
  }

  if (hasten) {
    if (auto t = in.auto_clip.hasten(env.wall_now()))
      env.timer(t->delay, [&app, seq = t->seq] { auto_clip(app, seq); });
  }

  gsi::trim_events(in.history, now_ms);
}

void auto_clip(shell::App& app, std::uint64_t seq) { gsi::fire_game_clip(app, app.state<Cs2>(), "cs2", seq); }

void save(shell::App& app, const gsi::AutoClipRequest& request) {
  gsi::save_game_clip(app, app.state<Cs2>(), "cs2", request);
}

bool write_events(shell::App& app, const std::filesystem::path& video, gsi::Wall start, gsi::Wall end) {
  auto& cs = app.state<Cs2>();
  std::lock_guard lock(cs.mu);
  const GsiState& g = cs.inner.gsi;
  std::optional<gsi::MatchRef> match;
  if (!g.match_id.empty()) match = gsi::MatchRef{g.match_id, g.match_start};
  return gsi::write_events(video, "cs2", g.map, match, cs.inner.history, start, end);
}

Cs2Status status(shell::App& app) {
  auto& cs = app.state<Cs2>();
  std::lock_guard lock(cs.mu);
  return {gsi::connection_state(cs.inner.setup, cs.inner.port_busy, cs.inner.last_update, cs.env.mono_now())};
}

}  // namespace cs2
