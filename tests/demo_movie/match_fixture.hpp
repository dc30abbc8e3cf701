/*
 * Builds DemoMatch values by hand for the analysis tests. kill makes a Kill with every flag off,
 * and with copies a kill and lets a lambda set flags on the copy. MatchBuilder gathers freeze
 * ends, round ends, kills, hurt records and names through chained calls. build copies the stored
 * match and runs assemble on that copy, so a test can add more events and build again.
 */
#pragma once
// Small hand-made matches for the demo analysis tests.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "demo_movie/rounds.hpp"

namespace demo_movie::testing {

using rounds::DemoMatch;
using rounds::HurtRecord;
using rounds::Kill;
using rounds::RoundEnd;

inline constexpr std::uint8_t T = 2;
inline constexpr std::uint8_t CT = 3;

// A kill with the flags off; adjust the returned value for flags.
inline Kill kill(std::uint32_t tick, PlayerId attacker, std::uint8_t attacker_team, PlayerId victim,
                 std::uint8_t victim_team, std::string weapon = "ak47") {
  Kill k;
  k.weapon = std::move(weapon);
  k.attacker = attacker;
  k.victim = victim;
  k.tick = tick;
  k.attacker_team = attacker_team;
  k.victim_team = victim_team;
  return k;
}

// Takes the kill by value, so the caller's kill stays unchanged; only the returned copy carries
// the change.
template <class F>
Kill with(Kill k, F&& change) {
  change(k);
  return k;
}

struct MatchBuilder {
  std::vector<std::uint32_t> freezes;
  std::vector<RoundEnd> ends;
  std::vector<Kill> kills;
  std::vector<HurtRecord> hurts;
  DemoMatch match;

  MatchBuilder& round_end(std::uint32_t tick, std::uint8_t winner) {
    ends.push_back(RoundEnd{tick, winner});
    return *this;
  }
  MatchBuilder& freeze_end(std::uint32_t tick) {
    freezes.push_back(tick);
    return *this;
  }
  MatchBuilder& add(Kill k) {
    kills.push_back(std::move(k));
    return *this;
  }
  MatchBuilder& hurt(std::uint32_t tick, PlayerId attacker, std::uint8_t at, PlayerId victim, std::uint8_t vt,
                     std::uint32_t damage) {
    // HurtRecord is filled as attacker, victim, tick, damage, at, vt, which is not this method's
    // parameter order.
    hurts.push_back(HurtRecord{attacker, victim, tick, damage, at, vt});
    return *this;
  }
  MatchBuilder& name(PlayerId id, std::string text) {
    match.names[id] = std::move(text);
    return *this;
  }
  DemoMatch build() {
    DemoMatch out = match;
    out.assemble(freezes, ends, kills, hurts);
    return out;
  }
};

}  // namespace demo_movie::testing
