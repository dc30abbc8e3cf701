#pragma once
// Writes demo files shaped like a short match for the analysis tests and benchmarks: player controllers (humans
// with a Steam id, bots without), the two team entities with their scores, and the game events the analysis reads.
// Calls come in tick order; `take` hands out what is written so far, so a very large demo can go to a file as it
// is made.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/demo_writer/demo_writer.hpp"

namespace match_demo {

struct Player {
  std::int32_t userid = 0;  // the controller sits in entity slot (userid & 0xFF) + 1
  std::uint64_t steam_id = 0;  // 0 for a bot
  std::string name;
  std::uint8_t team = 2;
};

struct Death {
  std::int32_t victim = 0;
  std::int32_t attacker = -1;  // -1: the world
  std::string weapon = "ak47";
  bool headshot = false;
  bool smoke = false;
  bool noscope = false;
  bool air = false;
  bool blind = false;
  float distance_m = 10.0f;
  std::int32_t hitgroup = 1;
  std::optional<std::int32_t> penetrated = 0;  // none: the key is left out of the event
};

// Game event ids of the written event list.
enum EventId : std::int32_t { kDeath = 1, kHurt = 2, kFire = 3, kRoundEnd = 4, kFreezeEnd = 5 };

// The players of the short match below: two humans on team 2, a bot (player id 3) and a human on team 3.
extern const Player alice, bob, carl, dave;

// Round 1 (freeze end 64, won by team 2 at 1000): alice hurts and kills the bot with a headshot, kills dave with a
// no-scope AWP from 80 m; the world kills bob. Round 2 (freeze end 1100, won by team 3 at 2000): the bot knifes
// alice, dave kills bob through a wall.
std::string short_match();

class MatchDemo {
 public:
  MatchDemo(std::string map, std::vector<Player> players, bool compress = false);

  MatchDemo& death(std::int32_t tick, const Death& d);
  MatchDemo& hurt(std::int32_t tick, std::int32_t victim, std::int32_t attacker, std::int32_t damage);
  MatchDemo& fire(std::int32_t tick, std::int32_t userid);
  MatchDemo& round_end(std::int32_t tick, std::int32_t winner);
  MatchDemo& freeze_end(std::int32_t tick);
  // The team entity's score (team 2 or 3; any other number writes a third team entity).
  MatchDemo& score(std::int32_t tick, std::uint8_t team, std::int32_t score);
  // A controller's name, Steam id and team as they are now.
  MatchDemo& controller(std::int32_t tick, const Player& p);
  // A message nobody reads, to give a tick bulk.
  MatchDemo& filler(std::int32_t tick, const std::string& bytes);
  // Any event message with the event ids above.
  MatchDemo& event(std::int32_t tick, const std::string& game_event_message);

  // The bytes written so far (ticks before the current one), removed from the writer.
  std::string take();
  // Closes the demo: the rest of the bytes. When nothing was taken before, the header already points at the file
  // information; otherwise the caller writes `file_info_offset()` as 4 little-endian bytes at offset 8.
  std::string finish();
  std::uint32_t file_info_offset() const { return info_offset_; }

 private:
  void at(std::int32_t tick);
  void flush();
  void command(std::uint32_t kind, std::int32_t tick, const std::string& payload);

  bool compress_;
  std::string out_;
  std::uint64_t written_ = 0;  // bytes handed out by take()
  bool taken_ = false;
  std::int32_t tick_ = 0;
  bool open_ = false;
  std::vector<std::pair<std::uint32_t, std::string>> messages_;  // the current tick's packet messages (id, bytes)
  std::vector<std::pair<std::uint32_t, demo_writer::BitWriter>> entities_;  // the current tick's updates (slot, field data)
  std::uint32_t info_offset_ = 0;
};

}  // namespace match_demo
