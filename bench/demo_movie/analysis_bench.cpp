// Suggestion and plan for a full match: 30 rounds of 10 players, about 7 kills a round, with the combat ticks a
// real demo gives (every shot fired). They run on each change in the interface, so they must stay far below a
// millisecond.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "demo_movie/director.hpp"
#include "demo_movie/kills.hpp"
#include "demo_movie/overview.hpp"

namespace {

using namespace demo_movie;

// Built once and shared by every benchmark, so each one times only its own call. kills and choices
// hold the star's kill list and its suggestion, which the suggest and plan benchmarks reuse as
// input.
struct Fixture {
  rounds::DemoMatch match;
  lines::KillLines lines;
  PlayerId star = 1;
  std::vector<kills::MatchKill> kills;
  std::vector<director::KillChoice> choices;
};

const Fixture& fixture() {
  // Seeded with a fixed value, so every run builds the same match and the counters can be compared
  // between runs.
  static const Fixture f = [] {
    Fixture f;
    std::mt19937 rng(7);
    // Gives a value from 0 to n - 1.
    const auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    std::vector<std::uint32_t> freezes;
    std::vector<rounds::RoundEnd> ends;
    std::vector<rounds::Kill> ks;
    std::vector<rounds::HurtRecord> hurts;
    const char* weapons[] = {"ak47", "m4a1", "awp", "deagle", "glock", "usp_silencer", "knife", "mp9"};
    std::uint32_t tick = 0;
    for (std::uint32_t r = 0; r < 30; ++r) {
      // Each round starts 1000 ticks after the previous one ended, so the first freeze end is tick
      // 1000.
      const std::uint32_t start = tick + 1000;
      freezes.push_back(start);
      const std::uint8_t t_side = r < 15 ? 2 : 3;  // players 1-5 switch sides at the half
      // Indexed by player id 1 to 10, with slot 0 left out.
      bool alive[11];
      std::fill(std::begin(alive), std::end(alive), true);
      std::uint32_t at = start;
      for (int k = 0; k < 7; ++k) {
        // Kills come 200 to 1099 ticks apart.
        at += 200 + pick(900);
        // The star gets more than a fair share of kills.
        PlayerId attacker = pick(3) == 0 ? 1 : 1 + pick(10);
        // The victim is always on the other half. An attacker from 1 to 5 kills one of 6 to 10,
        // and the reverse.
        PlayerId victim = attacker <= 5 ? 6 + pick(5) : 1 + pick(5);
        // If the attacker is dead or the victim is already dead, that kill is dropped, so a round
        // can have fewer than seven.
        if (!alive[attacker] || !alive[victim]) continue;
        alive[victim] = false;
        // 5 - t_side swaps 2 and 3, so players 6 to 10 are always on the side that players 1 to 5
        // are not.
        const auto team = [&](PlayerId p) { return static_cast<std::uint8_t>(p <= 5 ? t_side : 5 - t_side); };
        rounds::Kill kill;
        kill.weapon = weapons[pick(8)];
        kill.attacker = attacker;
        kill.victim = victim;
        kill.tick = at;
        kill.headshot = pick(3) == 0;
        kill.attacker_team = team(attacker);
        kill.victim_team = team(victim);
        ks.push_back(kill);
        // Each kill has one hurt of 100 damage 20 ticks earlier, from the same attacker to the
        // same victim.
        hurts.push_back(rounds::HurtRecord{attacker, victim, at - 20, 100, kill.attacker_team, kill.victim_team});
        // Keyed by kill tick and the victim's slot, which is the player id plus one, as set below.
        // Victim 7 killed at tick 1500 gives the key {1500, 8}.
        f.lines[{at, static_cast<std::uint32_t>(victim + 1)}] = lines::KillLine{400.0 + pick(2000), 1, 0};
      }
      for (PlayerId p = 1; p <= 10; ++p) {
        // Every player gets combat ticks from the round start up to its last kill, 8 to 127 ticks
        // apart.
        for (std::uint32_t c = start; c < at; c += 8 + pick(120)) f.match.note_combat(p, c);
      }
      tick = at + 300;
      // The round ends 300 ticks after its last kill, with a winner of 2 or 3 drawn at random.
      ends.push_back(rounds::RoundEnd{tick, static_cast<std::uint8_t>(2 + pick(2))});
    }
    for (PlayerId p = 1; p <= 10; ++p) {
      f.match.names[p] = "player " + std::to_string(p);
      f.match.slots[p] = static_cast<std::uint32_t>(p + 1);
    }
    // Called after names and slots are set and every round's records are collected.
    f.match.assemble(freezes, ends, ks, hurts);
    // The star's kills with their lines, built once here as the input for suggest and plan.
    f.kills = kills::with_lines(kills::of_player(f.match, f.star), f.match, f.lines);
    f.choices = director::suggest(f.kills);
    return f;
  }();
  return f;
}

void BM_KillList(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(director::movie_kills(f.match, f.star, f.lines));
  // Taken from the fixture, not from the timed result.
  state.counters["kills"] = static_cast<double>(f.kills.size());
}
BENCHMARK(BM_KillList);

void BM_Suggest(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(director::suggest(f.kills));
  state.counters["chosen"] = static_cast<double>(f.choices.size());
}
BENCHMARK(BM_Suggest);

void BM_Plan(benchmark::State& state) {
  const Fixture& f = fixture();
  std::size_t shots = 0;
  for (auto _ : state) {
    auto plan = director::plan(f.match, f.star, f.kills, f.choices, true, 3.5);
    // Only the last iteration's shot count is kept, and every iteration plans the same fixture.
    shots = plan.size();
    benchmark::DoNotOptimize(plan);
  }
  state.counters["shots"] = static_cast<double>(shots);
}
BENCHMARK(BM_Plan);

void BM_Overview(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(overview::players(f.match, std::nullopt));
}
BENCHMARK(BM_Overview);

}  // namespace
