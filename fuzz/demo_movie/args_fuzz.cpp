// The kill choices and direction of a plan request, read from arbitrary text and planned on a small match:
// reading never fails other than with an error text, and every planned shot is a forward span.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.hpp"
#include "demo_movie/director.hpp"

namespace {

using namespace demo_movie;

// Built once and shared by every run: seven kills by attacker 1 on victims 10 to 16, each victim
// given slot 20 + i.
const rounds::DemoMatch& match() {
  static const rounds::DemoMatch m = [] {
    rounds::DemoMatch out;
    std::vector<rounds::Kill> kills;
    // The last tick and the last round end lie just below the 32-bit unsigned maximum.
    const std::uint32_t ticks[] = {500, 700, 710, 1400, 2600, 2620, 4294967200u};
    for (std::uint32_t i = 0; i < std::size(ticks); ++i) {
      rounds::Kill k;
      k.weapon = i % 2 ? "awp" : "ak47";
      k.attacker = 1;
      k.victim = 10 + i;
      k.tick = ticks[i];
      k.attacker_team = 2;
      k.victim_team = 3;
      kills.push_back(k);
      out.slots[10 + i] = 20 + i;
    }
    // Combat notes for id 1 every 90 ticks from 0 to 4950.
    for (std::uint32_t t = 0; t < 5000; t += 90) out.note_combat(1, t);
    const std::uint32_t freezes[] = {600, 2500};
    const rounds::RoundEnd ends[] = {{1000, 2}, {3000, 3}, {4294967000u, 2}};
    out.assemble(freezes, ends, kills, {});
    return out;
  }();
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = base::json::parse_strict(text);
  if (!parsed) return 0;
  (void)director::read_camera(*parsed);
  (void)director::read_direction(*parsed);
  // Choices come from a "choices" member when there is one, else from the whole document;
  // direction from its own member, else from a null value.
  const nlohmann::json* choices_json = parsed->is_object() && parsed->contains("choices") ? &(*parsed)["choices"] : &*parsed;
  const nlohmann::json* direction_json =
      parsed->is_object() && parsed->contains("direction") ? &(*parsed)["direction"] : nullptr;
  const auto choices = director::read_choices(*choices_json);
  if (!choices) return 0;
  const auto direction = director::read_direction(direction_json ? *direction_json : nlohmann::json());
  if (!direction) return 0;
  // Keys pair a kill's tick with its victim's slot: tick 700 is victim 11, slot 21, and tick 2620
  // is victim 15, slot 25.
  lines::KillLines lines{{{700, 21}, lines::KillLine{900.0, 1, 0}}, {{2620, 25}, lines::KillLine{}}};
  const auto kills = director::movie_kills(match(), 1, lines);
  const auto shots = director::movie_plan(match(), 1, lines, *choices, *direction);
  for (const auto& shot : shots) {
    // The negated comparison rejects a NaN as well as a negative value.
    if (shot.start_tick > shot.end_tick || !(shot.seconds >= 0)) std::abort();
  }
  (void)base::json::dump_compact(director::to_json(shots));
  (void)base::json::dump_compact(director::to_json(kills));
  return 0;
}
