/*
 * Plans a kill movie: suggest picks which of a player's kills to film and with which camera, and
 * plan turns the chosen kills into shots. plan groups the chosen kills by round and closeness,
 * then walks each group with a cursor tick that never moves backwards, emitting eyes-view action
 * shots between replays. ActionShots trims quiet stretches through pacing::kept unless the shot is
 * slowed. ramp and slow_down attach slow-motion steps, which Shot::length turns into seconds.
 * movie_kills and movie_plan both join the player's kills with the kill lines before calling
 * these, and the to_json overloads give the camelCase form.
 */
#include "demo_movie/director.hpp"

#include <algorithm>
#include <compare>
#include <string_view>
#include <unordered_map>

#include "base/json.hpp"
#include "demo_movie/pacing.hpp"
#include "demo_movie/ticks.hpp"

namespace demo_movie::director {

namespace {

// suggest stops adding rounds once this many kills are taken. A round that would pass the cap is
// still taken while no more than two kills are taken, so the total can exceed it.
constexpr std::size_t most_kills = 12;

// Shots shorter than this (about 0.6 s) flash by; they are left out.
constexpr std::uint32_t shortest_shot = 38;
// Kills of one round at most this far apart (8 s) share their lead-in and tail.
constexpr std::uint32_t group_gap = 512;
// The ticks of the victim's eyes shown before the first group's lead-in when an intro is asked
// for.
constexpr std::uint32_t reveal_length = 192;
// A group's closing action runs to tail_after_kill past its last kill, but never more than
// tail_past_round past the round's end.
constexpr std::uint32_t tail_after_kill = 115;
constexpr std::uint32_t tail_past_round = 128;
// Bullet replay: from a quarter second before the shot to half a second after it.
constexpr std::uint32_t bullet_before = 16;
constexpr std::uint32_t bullet_after = 32;
// A victim replay starts victim_before ticks before the kill, but not before the round start. It
// ends victim_after ticks after the kill, or victim_after_slowed when slowed.
constexpr std::uint32_t victim_before = 160;
constexpr std::uint32_t victim_after = 38;
constexpr std::uint32_t victim_after_slowed = 45;
constexpr std::uint32_t victim_cut = 25;  // the player's eyes until just after the kill, then the victim's
// Bounds of the slowed eyes-view window around a kill that is slowed without a usable replay.
constexpr std::uint32_t slowed_before = 39;
constexpr std::uint32_t slowed_after = 45;

using Pair = std::pair<const kills::MatchKill*, const KillChoice*>;
using Group = std::vector<Pair>;

// In suggest, any of these flags makes a kill a candidate for the victim camera.
bool special(const kills::MatchKill& kill) {
  return kill.headshot || kill.no_scope || kill.in_air || kill.through_smoke || kill.blind;
}

// strong_order gives a total order over doubles, so the sort comparators stay consistent even with
// NaN scores.
bool higher(double a, double b) { return std::strong_order(a, b) > 0; }

// Builds the shots through the player's eyes for one kill group.
struct ActionShots {
  std::span<const std::uint32_t> combat;
  const std::string& subject;
  const Group& group;
  std::vector<Shot>& out;

  // Spans shorter than shortest_shot are dropped. The combat ticks inside [from, to] are found by
  // binary search in the sorted list. Unless slowed, pacing::kept splits the span into the pieces
  // to keep. Each kept piece lists the group's kills that fall inside it. kill_tick is read only
  // when slowed.
  void operator()(std::uint32_t from, std::uint32_t to, bool slowed, std::uint32_t kill_tick = 0) const {
    if (to <= from || to - from < shortest_shot) return;
    const auto first = std::lower_bound(combat.begin(), combat.end(), from);
    const auto last = std::upper_bound(first, combat.end(), to);
    const auto parts = slowed ? std::vector<std::pair<std::uint32_t, std::uint32_t>>{{from, to}}
                              : pacing::kept(from, to, std::span<const std::uint32_t>(first, last));
    for (const auto& [a, b] : parts) {
      if (b < a || b - a < shortest_shot) continue;
      Shot shot;
      shot.kind = ShotKind::action;
      shot.camera = ShotCamera::eyes;
      shot.subject = subject;
      // Every kill of a group shares one round, as kill_groups builds them.
      shot.round = group.front().first->round;
      shot.start_tick = a;
      shot.end_tick = b;
      for (const auto& [kill, choice] : group) {
        if (a <= kill->tick && kill->tick <= b) shot.kills.push_back(kill->id);
      }
      shot.seconds = shot.length();
      if (slowed) {
        shot.kill_tick = kill_tick;
        slow_down(shot, ramp(a, b, kill_tick));
      }
      out.push_back(std::move(shot));
    }
  }
};

}  // namespace

// With no steps the plain tick span is used. Otherwise each step plays from the previous step's
// end to its to_tick at slow times its length. Ticks past the last step are not counted, and a
// step that goes backwards adds nothing. Example: start 100 with steps {120,1} and {140,4} gives
// 20 + 80 = 100 played ticks, divided by per_second.
double Shot::length() const {
  if (steps.empty()) return ticks::seconds(start_tick, end_tick);
  std::uint64_t played = 0;
  std::uint32_t previous = start_tick;
  for (const Step& step : steps) {
    if (step.to_tick > previous) played += std::uint64_t{step.to_tick - previous} * step.slow;
    previous = std::max(previous, step.to_tick);
  }
  return static_cast<double>(played) / ticks::per_second;
}

// Builds the speed profile around kill_tick: normal until 26 ticks before the kill, factor 2 until
// 13 before, factor 4 until 19 after, factor 2 until 32 after, then normal to end. Points are
// clamped into [start, end], points not past the current position are skipped, and neighbours with
// equal factors merge. Example: start = kill - 20 and end = kill + 45 give {kill-13,2},
// {kill+19,4}, {kill+32,2}, {kill+45,1}.
std::vector<Step> ramp(std::uint32_t start, std::uint32_t end, std::uint32_t kill_tick) {
  std::vector<Step> steps;
  if (start > end) return steps;
  const Step points[] = {
      {ticks::minus(kill_tick, 26), 1}, {ticks::minus(kill_tick, 13), 2}, {ticks::plus(kill_tick, 19), 4},
      {ticks::plus(kill_tick, 32), 2},  {end, 1},
  };
  std::uint32_t position = start;
  for (const Step& point : points) {
    const std::uint32_t at = std::clamp(point.to_tick, start, end);
    if (at <= position) continue;
    if (!steps.empty() && steps.back().slow == point.slow) {
      steps.back().to_tick = at;
    } else {
      steps.push_back(Step{at, point.slow});
    }
    position = at;
  }
  return steps;
}

// Steps with no factor above 1 are discarded, so an all-normal ramp leaves the shot unslowed.
// seconds is recomputed either way.
void slow_down(Shot& shot, std::vector<Step> steps) {
  if (std::any_of(steps.begin(), steps.end(), [](const Step& s) { return s.slow > 1; })) {
    shot.steps = std::move(steps);
  }
  shot.seconds = shot.length();
}

// Rounds are ranked by summed score, highest first with the earlier round on ties, and are taken
// whole. Once more than two kills are taken, a round also needs more than two kills or a clutch
// kill, and must fit under most_kills. The taken kills are then put in tick order.
std::vector<KillChoice> suggest(std::span<const kills::MatchKill> kills) {
  if (kills.empty()) return {};

  struct RoundTotal {
    std::uint32_t round;
    double total;
    std::vector<std::size_t> kills;  // positions in list order
  };
  std::vector<RoundTotal> rounds;  // in order of first appearance
  std::unordered_map<std::uint32_t, std::size_t> where;
  for (std::size_t i = 0; i < kills.size(); ++i) {
    const auto [found, added] = where.try_emplace(kills[i].round, rounds.size());
    if (added) rounds.push_back(RoundTotal{kills[i].round, 0.0, {}});
    RoundTotal& round = rounds[found->second];
    round.total += kills[i].score;
    round.kills.push_back(i);
  }
  std::stable_sort(rounds.begin(), rounds.end(), [](const RoundTotal& a, const RoundTotal& b) {
    if (auto order = std::strong_order(a.total, b.total); order != 0) return order > 0;
    return a.round < b.round;
  });

  std::vector<std::size_t> taken;
  for (const RoundTotal& round : rounds) {
    const std::size_t n = round.kills.size();
    const std::size_t t = taken.size();
    const bool clutch = std::any_of(round.kills.begin(), round.kills.end(), [&](std::size_t i) {
      // Clutch here means mates_alive is exactly 1 while foes_alive is above 1.
      return kills[i].mates_alive == 1 && kills[i].foes_alive > 1;
    });
    if (!(n > 2 || clutch || t <= 2)) continue;
    if (!(t <= 2 || t + n <= most_kills)) continue;
    taken.insert(taken.end(), round.kills.begin(), round.kills.end());
    if (taken.size() >= most_kills) break;
  }
  std::stable_sort(taken.begin(), taken.end(),
                   [&](std::size_t a, std::size_t b) { return kills[a].tick < kills[b].tick; });

  // taken is never empty here, since the first ranked round passes both checks with nothing taken.
  // The last kill in tick order is always the slowed finale.
  const std::size_t count = taken.size();
  // The limit counts the finale. Example: 9 kills give a limit of 3, so the finale plus at most
  // two special kills, each from a different round than the finale's and each other's, get the
  // victim camera. The rest stay on the player camera.
  const std::size_t limit = std::max<std::size_t>(count / 3, 1);
  std::vector<std::size_t> members{count - 1};  // positions in `taken`
  std::vector<std::size_t> candidates;
  for (std::size_t p = 0; p + 1 < count; ++p) candidates.push_back(p);
  // A stable sort, so candidates with equal scores keep their tick order.
  std::stable_sort(candidates.begin(), candidates.end(), [&](std::size_t a, std::size_t b) {
    return higher(kills[taken[a]].score, kills[taken[b]].score);
  });
  for (std::size_t p : candidates) {
    if (members.size() >= limit) break;
    const kills::MatchKill& kill = kills[taken[p]];
    const bool round_used = std::any_of(members.begin(), members.end(),
                                        [&](std::size_t m) { return kills[taken[m]].round == kill.round; });
    if (!round_used && special(kill)) members.push_back(p);
  }

  std::vector<KillChoice> out;
  out.reserve(count);
  for (std::size_t p = 0; p < count; ++p) {
    const kills::MatchKill& kill = kills[taken[p]];
    KillChoice choice{kill.id, KillCamera::player, false};
    if (p == count - 1) {
      choice.slow = true;
      // The finale uses the bullet camera only when the kill has a bullet; otherwise it uses the
      // victim camera.
      choice.camera = kill.bullet ? KillCamera::bullet : KillCamera::victim;
    } else if (std::find(members.begin(), members.end(), p) != members.end()) {
      choice.camera = KillCamera::victim;
    }
    out.push_back(std::move(choice));
  }
  return out;
}

namespace {

// The chosen kills in tick order (one a tick), in groups: kills of one round no more than `group_gap` apart.
std::vector<Group> kill_groups(std::span<const kills::MatchKill> kills, std::span<const KillChoice> choices) {
  // Choices whose id matches no kill are dropped. After the tick sort only the first pair of each
  // tick survives, and the stable sort makes that the earlier choice.
  std::unordered_map<std::string_view, const kills::MatchKill*> by_id;
  for (const kills::MatchKill& kill : kills) by_id.try_emplace(kill.id, &kill);  // the first of an id wins
  std::vector<Pair> pairs;
  for (const KillChoice& choice : choices) {
    if (auto found = by_id.find(choice.id); found != by_id.end()) pairs.emplace_back(found->second, &choice);
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.first->tick < b.first->tick; });
  pairs.erase(std::unique(pairs.begin(), pairs.end(),
                          [](const Pair& a, const Pair& b) { return a.first->tick == b.first->tick; }),
              pairs.end());

  std::vector<Group> groups;
  for (const Pair& pair : pairs) {
    if (!groups.empty()) {
      Group& current = groups.back();
      if (pair.first->round == current.front().first->round &&
          pair.first->tick - current.back().first->tick <= group_gap) {
        current.push_back(pair);
        continue;
      }
    }
    groups.push_back(Group{pair});
  }
  return groups;
}

std::uint32_t lead_ticks_of(double lead_seconds) {
  double lead = lead_seconds;
  // Clamps the lead to one to eight seconds. For example, 0.5 becomes 1 s and 20 becomes 8 s.
  if (!(lead >= 1.0)) lead = 1.0;  // also a NaN
  if (lead > 8.0) lead = 8.0;
  return static_cast<std::uint32_t>(lead * ticks::per_second);
}

// The reveal looks through the first victim's eyes, before the player's own shots begin.
Shot reveal_shot(const kills::MatchKill& first, std::uint32_t from, std::uint32_t to) {
  Shot shot;
  shot.kind = ShotKind::reveal;
  shot.camera = ShotCamera::eyes;
  shot.subject = first.victim;
  shot.round = first.round;
  shot.start_tick = from;
  shot.end_tick = to;
  shot.seconds = shot.length();
  return shot;
}

Shot bullet_replay(const kills::MatchKill& kill, const std::string& subject, std::uint32_t round) {
  const std::uint32_t t = kill.tick;
  Shot shot;
  shot.kind = ShotKind::replay;
  shot.camera = ShotCamera::bullet;
  shot.subject = subject;
  shot.round = round;
  // plan calls this only when bullet_room holds, so this subtraction does not wrap.
  shot.start_tick = t - bullet_before;
  shot.end_tick = ticks::plus(t, bullet_after);
  shot.target = kill.victim;
  shot.aim = kill.hit_height;
  shot.kill_tick = t;
  // From the start through 8 ticks after the kill the factor is 8, then 4 until 16 after, then 2
  // until 32 after: (24×8 + 8×4 + 16×2) = 256 played ticks.
  shot.steps = {{ticks::plus(t, 8), 8}, {ticks::plus(t, 16), 4}, {ticks::plus(t, 32), 2}};
  shot.seconds = shot.length();
  shot.kills = {kill.id};
  return shot;
}

Shot victim_replay(const kills::MatchKill& kill, bool slow, std::uint32_t round, std::uint32_t round_start) {
  const std::uint32_t t = kill.tick;
  Shot shot;
  shot.kind = ShotKind::replay;
  shot.camera = ShotCamera::eyes;
  shot.subject = kill.victim;
  shot.round = round;
  // Never after the kill itself: a kill made before its round's start would otherwise give a
  // replay that ends before it begins.
  shot.start_tick = std::min(std::max(round_start, ticks::minus(t, victim_before)), t);
  shot.end_tick = ticks::plus(t, slow ? victim_after_slowed : victim_after);
  shot.seconds = shot.length();
  shot.kills = {kill.id};
  if (slow) {
    shot.kill_tick = t;
    slow_down(shot, ramp(shot.start_tick, shot.end_tick, t));
  }
  return shot;
}

}  // namespace

// Groups whose round the match does not know are skipped. The cursor starts lead_ticks before the
// group's first kill, but not before the round start. A kill on the player camera without slow
// gets no shot of its own; the next action shot or the tail covers it.
std::vector<Shot> plan(const rounds::DemoMatch& match, PlayerId player, std::span<const kills::MatchKill> kills,
                       std::span<const KillChoice> choices, bool intro, double lead_seconds) {
  const std::string subject = std::to_string(player);
  const std::vector<Group> groups = kill_groups(kills, choices);

  // Sorted once, so each action shot looks only at the combat ticks of its own span.
  std::vector<std::uint32_t> combat;
  // Copied, so the sort and de-duplication leave the match untouched.
  if (const auto found = match.combat.find(player); found != match.combat.end()) combat = found->second;
  std::sort(combat.begin(), combat.end());
  combat.erase(std::unique(combat.begin(), combat.end()), combat.end());

  const std::uint32_t lead_ticks = lead_ticks_of(lead_seconds);

  std::vector<Shot> out;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const Group& group = groups[g];
    const kills::MatchKill& first = *group.front().first;
    const rounds::Round* round = match.find_round(first.round);
    if (round == nullptr) continue;
    const std::uint32_t start = round->start;
    const std::uint32_t end = round->end;
    const ActionShots action{combat, subject, group, out};

    std::uint32_t cursor = std::max(start, ticks::minus(first.tick, lead_ticks));

    if (g == 0 && intro) {
      const std::uint32_t from = std::max(start, ticks::minus(cursor, reveal_length));
      // Only the first group gets the reveal, and only when it is at least shortest_shot long.
      if (cursor - from >= shortest_shot) out.push_back(reveal_shot(first, from, cursor));
    }

    for (const auto& [kill, choice] : group) {
      const std::uint32_t t = kill->tick;
      // Widened so that cursor + bullet_before cannot overflow. Room means the lead-in action ends
      // before the replay's own window starts.
      const bool bullet_room = std::uint64_t{t} >= std::uint64_t{cursor} + bullet_before;
      if (choice->camera == KillCamera::bullet && kill->bullet && bullet_room) {
        action(cursor, t - bullet_before, false);
        out.push_back(bullet_replay(*kill, subject, first.round));
        cursor = ticks::plus(t, bullet_after);
      } else if (choice->camera == KillCamera::victim) {
        // The eyes view runs just past the kill before the victim replay rewinds to before it.
        action(cursor, ticks::plus(t, victim_cut), false);
        out.push_back(victim_replay(*kill, choice->slow, first.round, start));
        // max keeps the cursor from moving back when an earlier shot already ran past this point.
        cursor = std::max(cursor, ticks::plus(t, victim_cut));
      } else if (choice->camera == KillCamera::bullet || choice->slow) {
        const std::uint32_t slowed_from = std::max(cursor, ticks::minus(t, slowed_before));
        action(cursor, slowed_from, false);
        action(slowed_from, ticks::plus(t, slowed_after), true, t);
        cursor = std::max(cursor, ticks::plus(t, slowed_after));
      }
    }

    const std::uint32_t tail =
        std::min(ticks::plus(group.back().first->tick, tail_after_kill), ticks::plus(end, tail_past_round));
    // When the tail is not past the cursor, the span is empty and the action call drops it.
    action(cursor, std::max(cursor, tail), false);
  }
  return out;
}

base::Result<PlayerId> parse_player(std::string_view text) {
  if (auto id = kills::parse_id(text)) return *id;
  return base::fail("playerNotInDemo");
}

// Builds the same kill list as movie_plan, so the suggested ids are ones plan can find.
MovieKills movie_kills(const rounds::DemoMatch& match, PlayerId player, const lines::KillLines& lines) {
  MovieKills out;
  out.kills = kills::with_lines(kills::of_player(match, player), match, lines);
  out.suggested = suggest(out.kills);
  return out;
}

std::vector<Shot> movie_plan(const rounds::DemoMatch& match, PlayerId player, const lines::KillLines& lines,
                             std::span<const KillChoice> choices, const Direction& direction) {
  const auto kills = kills::with_lines(kills::of_player(match, player), match, lines);
  return plan(match, player, kills, choices, direction.intro, direction.lead_seconds);
}

namespace {

const char* word(KillCamera camera) {
  switch (camera) {
    case KillCamera::player: return "player";
    case KillCamera::victim: return "victim";
    case KillCamera::bullet: return "bullet";
  }
  // Reached only for a value outside the enumerators.
  return "player";
}

}  // namespace

nlohmann::ordered_json to_json(KillCamera camera) { return word(camera); }

nlohmann::ordered_json to_json(const KillChoice& choice) {
  nlohmann::ordered_json j;
  j["id"] = choice.id;
  j["camera"] = word(choice.camera);
  j["slow"] = choice.slow;
  return j;
}

nlohmann::ordered_json to_json(const MovieKills& kills) {
  nlohmann::ordered_json j;
  j["kills"] = nlohmann::ordered_json::array();
  for (const auto& k : kills.kills) j["kills"].push_back(kills::to_json(k));
  j["suggested"] = nlohmann::ordered_json::array();
  for (const auto& c : kills.suggested) j["suggested"].push_back(to_json(c));
  return j;
}

nlohmann::ordered_json to_json(const Step& step) {
  nlohmann::ordered_json j;
  j["toTick"] = step.to_tick;
  j["slow"] = step.slow;
  return j;
}

nlohmann::ordered_json to_json(const Shot& shot) {
  nlohmann::ordered_json j;
  // Any kind other than reveal or action is written as "replay".
  j["kind"] = shot.kind == ShotKind::reveal ? "reveal" : shot.kind == ShotKind::action ? "action" : "replay";
  j["camera"] = shot.camera == ShotCamera::eyes ? "eyes" : "bullet";
  j["subject"] = shot.subject;
  j["round"] = shot.round;
  j["startTick"] = shot.start_tick;
  j["endTick"] = shot.end_tick;
  j["target"] = shot.target;
  j["aim"] = shot.aim;
  j["killTick"] = base::json::or_null(shot.kill_tick);
  j["steps"] = nlohmann::ordered_json::array();
  for (const Step& s : shot.steps) j["steps"].push_back(to_json(s));
  j["seconds"] = shot.seconds;
  j["kills"] = shot.kills;
  return j;
}

nlohmann::ordered_json to_json(std::span<const Shot> shots) {
  auto j = nlohmann::ordered_json::array();
  for (const Shot& s : shots) j.push_back(to_json(s));
  return j;
}

}  // namespace demo_movie::director
