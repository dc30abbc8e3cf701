#pragma once
// The analysed match and the per-player round highlights computed from it. A DemoMatch is filled by the parse,
// completed by one call of assemble() and read-only afterwards; everything here is pure computation.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace demo_movie {

// Steam id of a player, or the controller entity index for bots; 0 is nobody.
using PlayerId = std::uint64_t;

}  // namespace demo_movie

namespace demo_movie::rounds {

struct Round {
  std::uint32_t number = 0;  // from 1
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint8_t winner = 0;
  bool operator==(const Round&) const = default;
};

struct Kill {
  std::string weapon;
  PlayerId attacker = 0;
  PlayerId victim = 0;
  std::uint32_t tick = 0;
  std::uint32_t round = 0;
  bool headshot = false;
  bool through_smoke = false;
  bool no_scope = false;
  bool in_air = false;
  bool blind = false;
  std::uint8_t attacker_team = 0;
  std::uint8_t victim_team = 0;
  bool operator==(const Kill&) const = default;
};

struct HurtRecord {
  PlayerId attacker = 0;
  PlayerId victim = 0;
  std::uint32_t tick = 0;
  std::uint32_t damage = 0;
  std::uint8_t attacker_team = 0;
  std::uint8_t victim_team = 0;
};

struct RoundEnd {
  std::uint32_t tick = 0;
  std::uint8_t winner = 0;
  bool operator==(const RoundEnd&) const = default;
};

using PlayerRound = std::pair<PlayerId, std::uint32_t>;  // (player, round number)

struct DemoMatch {
  std::string map;
  std::vector<Round> rounds;
  std::vector<Kill> kills;
  std::map<PlayerRound, std::uint32_t> damage;
  std::map<PlayerRound, std::uint8_t> teams;
  std::map<PlayerId, std::string> names;
  std::map<PlayerId, std::uint32_t> slots;
  std::map<PlayerId, std::vector<std::uint32_t>> combat;

  void assemble(std::span<const std::uint32_t> freeze_ends, std::span<const RoundEnd> round_ends,
                std::vector<Kill> raw_kills, std::span<const HurtRecord> hurts);
  void note_combat(PlayerId player, std::uint32_t tick);
  std::uint8_t team_of(PlayerId player, std::uint32_t round) const;
  const Round* find_round(std::uint32_t number) const;
};

// Team scores as read from the team entities; a single-point change of one team at a tick end is a round end.
struct ScoreWatch {
  struct Scores {
    std::optional<std::uint32_t> team2;
    std::optional<std::uint32_t> team3;
    bool operator==(const Scores&) const = default;
  };
  std::vector<RoundEnd> rounds;
  Scores settled;
  Scores current;

  void settle(std::uint32_t tick);
};

struct Highlight {
  std::vector<Kill> kills;
  std::optional<std::uint32_t> clutch;
  Round round;
  PlayerId player = 0;
  double score = 0;
  std::uint32_t damage = 0;
  bool won = false;
  bool survived = false;

  bool worth_a_video() const;
  std::optional<std::string> main_weapon() const;
  std::string label() const;
};

std::optional<std::string> most_used_weapon(std::span<const Kill> kills);
std::optional<Highlight> round_highlight(const DemoMatch& match, PlayerId player, const Round& round);
std::vector<Highlight> highlights(const DemoMatch& match, PlayerId player);

// The highlights of any number of players of one match. Its indexes are built once, so the cost of the whole
// overview grows with the size of the match rather than with players x rounds x kills: a crafted demo with
// very many rounds, kills or players must not stall the inspection. Borrows the match, which must outlive it.
class Highlighter {
 public:
  explicit Highlighter(const DemoMatch& match);

  std::optional<Highlight> round_highlight(PlayerId player, const Round& round) const;
  std::vector<Highlight> highlights(PlayerId player) const;

 private:
  using Death = std::tuple<PlayerId, std::uint32_t, std::uint32_t>;           // (victim, round, tick)
  using TeamDeath = std::tuple<std::uint32_t, std::uint8_t, std::uint32_t>;   // (round, victim's team, tick)
  using RoundKill = std::pair<std::uint32_t, std::uint32_t>;                   // (round, tick)

  std::span<const Kill* const> attacks(PlayerId player, std::uint32_t round) const;
  std::uint8_t team_of(PlayerId player, std::uint32_t round) const;

  // Flat sorted lists rather than maps: a crafted demo may hold millions of kills.
  const DemoMatch& match_;
  std::vector<const Kill*> attacks_;  // by (attacker, round), in list order within
  std::vector<Death> deaths_;
  std::vector<RoundKill> round_kills_;
  std::vector<TeamDeath> team_deaths_;
  std::vector<std::pair<PlayerId, std::size_t>> candidates_;  // (player, position in `rounds`) that may yield one
};

// The weapon name without a leading "weapon_".
std::string bare_weapon(std::string_view weapon);
// The weapon as shown in labels: a fixed table for the common names, else upper-cased.
std::string shown_weapon(std::string_view bare);

}  // namespace demo_movie::rounds
