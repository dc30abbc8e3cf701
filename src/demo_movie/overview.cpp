/*
 * Turns a parsed match into the list the front end shows. For each named player, the highlights
 * worth a video become rounds with a clip length, and the highest-scoring one is marked best.
 * Players are ordered with the viewer first, then by best score, then by name. round_of derives
 * each clip window from the kill ticks and the round bounds, and the to_json overloads nest rounds
 * inside players inside the overview.
 */
#include "demo_movie/overview.hpp"

#include <algorithm>
#include <compare>

#include "base/json.hpp"
#include "demo_movie/ticks.hpp"

namespace demo_movie::overview {

namespace {

// Clip window in ticks: it starts 5 s before the first kill and ends 3 s after the last kill, but
// no later than 2 s past the round end, and it is never shorter than 1 s.
constexpr std::uint32_t lead_in = 5 * ticks::per_second;
constexpr std::uint32_t after_last_kill = 3 * ticks::per_second;
constexpr std::uint32_t past_round_end = 2 * ticks::per_second;
constexpr std::uint32_t shortest = ticks::per_second;

}  // namespace

DemoRound round_of(const rounds::Highlight& highlight, bool best) {
  const rounds::Round& round = highlight.round;
  // A highlight without kills spans the whole round.
  const std::uint32_t first = highlight.kills.empty() ? round.start : highlight.kills.front().tick;
  const std::uint32_t last = highlight.kills.empty() ? round.end : highlight.kills.back().tick;
  // The lead-in never reaches back before the round start.
  const std::uint32_t from = std::max(ticks::minus(first, lead_in), round.start);
  // Kept in 64 bits: a window that reaches past the last representable tick must not wrap.
  std::uint64_t to = std::min(std::uint64_t{last} + after_last_kill, std::uint64_t{round.end} + past_round_end);
  // This keeps to - from positive. A kill logged 10 s after the round end gives from = end + 5 s
  // and to = min(end + 13 s, end + 2 s) = end + 2 s, which is below from, so to is raised to end +
  // 6 s and the clip lasts 1 s.
  if (to < std::uint64_t{from} + shortest) to = std::uint64_t{from} + shortest;

  DemoRound out;
  out.round = round.number;
  out.label = highlight.label();
  out.kills = static_cast<std::uint32_t>(highlight.kills.size());
  out.weapon = highlight.main_weapon();
  out.won = highlight.won;
  // Clip length in seconds, fractional: a window of 1.5 × per_second ticks gives 1.5.
  out.seconds = static_cast<double>(to - from) / ticks::per_second;
  out.best = best;
  return out;
}

std::vector<DemoPlayer> players(const rounds::DemoMatch& match, std::optional<PlayerId> you) {
  struct Ranked {
    DemoPlayer player;
    double score;
  };
  std::vector<Ranked> ranked;
  const rounds::Highlighter highlighter(match);
  // Every named player is considered; a player with no highlight worth a video is left out
  // entirely.
  for (const auto& [id, name] : match.names) {
    std::vector<rounds::Highlight> kept;
    for (auto& h : highlighter.highlights(id)) {
      if (h.worth_a_video()) kept.push_back(std::move(h));
    }
    if (kept.empty()) continue;
    // On a tie the earliest highlight stays best, because only a strictly higher score replaces
    // it.
    std::size_t best = 0;
    for (std::size_t i = 1; i < kept.size(); ++i) {
      if (kept[i].score > kept[best].score) best = i;
    }
    DemoPlayer player;
    player.steam_id = std::to_string(id);
    player.name = name;
    player.you = you.has_value() && *you == id;
    for (std::size_t i = 0; i < kept.size(); ++i) player.rounds.push_back(round_of(kept[i], i == best));
    ranked.push_back(Ranked{std::move(player), kept[best].score});
  }
  // strong_order gives a total order even for NaN scores, so the comparator stays a valid
  // ordering. stable_sort keeps the order of match.names for players that compare equal.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.player.you != b.player.you) return a.player.you;
    if (auto order = std::strong_order(a.score, b.score); order != 0) return order > 0;
    return a.player.name < b.player.name;
  });
  std::vector<DemoPlayer> out;
  out.reserve(ranked.size());
  for (auto& r : ranked) out.push_back(std::move(r.player));
  return out;
}

nlohmann::ordered_json to_json(const DemoRound& round) {
  nlohmann::ordered_json j;
  j["round"] = round.round;
  j["label"] = round.label;
  j["kills"] = round.kills;
  // A missing weapon is written as JSON null.
  j["weapon"] = base::json::or_null(round.weapon);
  j["won"] = round.won;
  j["seconds"] = round.seconds;
  j["best"] = round.best;
  return j;
}

nlohmann::ordered_json to_json(const DemoPlayer& player) {
  nlohmann::ordered_json j;
  j["steamId"] = player.steam_id;
  j["name"] = player.name;
  j["you"] = player.you;
  // Starts as an empty array, so a player without rounds is written as [] and not null.
  j["rounds"] = nlohmann::ordered_json::array();
  for (const DemoRound& r : player.rounds) j["rounds"].push_back(to_json(r));
  return j;
}

nlohmann::ordered_json to_json(const DemoOverview& overview) {
  nlohmann::ordered_json j;
  j["demoId"] = overview.demo_id;
  j["map"] = overview.map;
  // An overview without players is likewise written as [].
  j["players"] = nlohmann::ordered_json::array();
  for (const DemoPlayer& p : overview.players) j["players"].push_back(to_json(p));
  return j;
}

}  // namespace demo_movie::overview
