/*
 * Writes a small synthetic demo byte stream for tests: an 8-byte magic, 8 reserved bytes, then
 * framed commands, each made of kind, tick and size varints plus a body. The constructor emits the
 * header, send tables, class info and a signon packet that creates one controller entity per
 * player and three team entities. After that, death, hurt, score and the other builders buffer
 * game events and entity updates under the current tick, and at() flushes them as one packet
 * whenever the tick changes. finish flushes the last packet, appends a final command and, if take
 * was never called, patches the header with that command's offset.
 */
#include "match_demo.hpp"

#include <algorithm>
#include <map>


namespace match_demo {

using namespace demo_writer;

namespace {

constexpr std::uint32_t kClassIdBits = 11;  // for 1024 classes
constexpr std::uint32_t kController = 0;    // class ids
constexpr std::uint32_t kTeam = 1;
// Team entities use slots 300 to 302, above every controller slot (1 to 256), so the two ranges
// never collide.
constexpr std::uint32_t kTeamSlots = 300;  // team 2, team 3, any other team

// Team 2 maps to slot 300, team 3 to 301, and every other team, such as 1, shares 302.
std::uint32_t team_slot(std::uint8_t team) { return kTeamSlots + (team == 2 ? 0 : team == 3 ? 1 : 2); }
// Keeps only the low byte of the userid and adds 1, e.g. userid 3 becomes slot 4; userids that
// agree in the low byte share a slot.
std::uint32_t controller_slot(std::int32_t userid) { return static_cast<std::uint32_t>(userid & 0xFF) + 1; }

// Both serializers reuse the team field index, so m_iTeamNum is path 0 of CCSTeam but path 2 of
// the controller.
std::string send_tables() {
  SendTablesWriter w;
  const int32_t name = w.field({"char[128]", "m_iszPlayerName"});
  const int32_t steam = w.field({"uint64", "m_steamID"});
  const int32_t team = w.field({"uint8", "m_iTeamNum"});
  w.serializer("CCSPlayerController", {name, steam, team});
  const int32_t score = w.field({"int32", "m_iScore"});
  w.serializer("CCSTeam", {team, score});
  return w.payload();
}

// Paths 0, 1, 2 and the values follow the controller serializer's order of name, steam id and
// team; any change in send_tables must be matched here.
BitWriter controller_fields(const Player& p) {
  BitWriter b;
  write_paths(b, {{0}, {1}, {2}});
  b.cstring(p.name).var_u64(p.steam_id).var_u32(p.team);
  return b;
}

BitWriter team_fields(std::uint8_t team, std::int32_t score) {
  BitWriter b;
  write_paths(b, {{0}, {1}});
  b.var_u32(team).var_i32(score);
  return b;
}

// The values that death, hurt, fire and round_end pass follow these key orders.
std::string event_list() {
  using K = msg::EventKey;
  return msg::game_event_list({
      {kDeath,
       {"player_death",
        {K{4, "userid"}, K{4, "attacker"}, K{1, "weapon"}, K{6, "headshot"}, K{6, "thrusmoke"}, K{6, "noscope"},
         K{6, "attackerinair"}, K{6, "attackerblind"}, K{2, "distance"}, K{3, "hitgroup"}, K{3, "penetrated"}}}},
      {kHurt, {"player_hurt", {K{4, "userid"}, K{4, "attacker"}, K{4, "dmg_health"}}}},
      {kFire, {"weapon_fire", {K{4, "userid"}, K{1, "weapon"}}}},
      {kRoundEnd, {"round_end", {K{5, "winner"}, K{1, "message"}}}},
      {kFreezeEnd, {"round_freeze_end", {}}},
  });
}

// Entity data whose field bits are given already.
std::string entity_message(const std::vector<std::pair<std::uint32_t, BitWriter>>& updates,
                           const std::vector<std::pair<std::uint32_t, std::uint32_t>>& creates = {}) {
  // Creates and updates go out in slot order, as entity data requires.
  std::map<std::uint32_t, std::pair<std::optional<std::uint32_t>, BitWriter>> by_slot;
  // A slot listed in creates gets its class; a slot found only in updates keeps an empty optional
  // and is written as an update.
  for (const auto& [slot, klass] : creates) by_slot[slot].first = klass;
  for (const auto& [slot, bits] : updates) by_slot[slot].second = bits;
  EntityDataWriter e(kClassIdBits);
  for (const auto& [slot, change] : by_slot) {
    if (change.first) e.create(slot, *change.first, slot);
    else e.update(slot);
    // A create with no matching update appends an empty field bit string.
    e.bits().append(change.second);
  }
  return e.message();
}

}  // namespace

MatchDemo::MatchDemo(std::string map, std::vector<Player> players, bool compress) : compress_(compress) {
  // Appends the 7-character magic plus its terminating NUL, then 8 zero bytes; finish may later
  // write the offset into bytes 8 to 11.
  out_.append("PBDEMS2", 8);
  out_.append(8, '\0');
  command(1, -1, ProtoWriter().bytes(1, "PBDEMS2").bytes(5, map).bytes(14, "csgo").str());
  command(4, -1, send_tables());
  command(5, -1, msg::class_info({{0, "CCSPlayerController"}, {1, "CCSTeam"}}));

  PacketWriter signon;
  signon.message(40, msg::server_info(1024));
  const TableShape varint{false, 0, 0, true};
  signon.message(44, msg::create_string_table("instancebaseline", 0, entries({}, varint), varint));
  signon.message(205, event_list());
  std::vector<std::pair<std::uint32_t, BitWriter>> fields;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> creates;
  // Each player gets a controller create with its fields; teams 2, 3 and 1 then go to slots 300,
  // 301 and 302, all with score 0.
  for (const Player& p : players) {
    fields.emplace_back(controller_slot(p.userid), controller_fields(p));
    creates.emplace_back(controller_slot(p.userid), kController);
  }
  for (std::uint8_t team : {2, 3, 1}) {
    fields.emplace_back(team_slot(team), team_fields(team, 0));
    creates.emplace_back(team_slot(team), kTeam);
  }
  signon.message(55, entity_message(fields, creates));
  command(8, -1, ProtoWriter().bytes(3, signon.data()).str());
  command(3, 0, "");
}

void MatchDemo::command(std::uint32_t kind, std::int32_t tick, const std::string& payload) {
  // Only kinds 7 and 8 are compressed, and only when compress_ is set; the kind varint carries
  // 0x40 to mark a compressed body.
  const bool packed = compress_ && (kind == 7 || kind == 8);
  const std::string body = packed ? snappy_compress(payload) : payload;
  ProtoWriter frame;
  // A tick of -1 is written as its unsigned bit pattern, 4294967295.
  frame.raw_varint(kind | (packed ? 0x40 : 0)).raw_varint(static_cast<std::uint32_t>(tick)).raw_varint(body.size());
  out_ += frame.str();
  out_ += body;
}

void MatchDemo::at(std::int32_t tick) {
  // Any change of tick, forward or back, closes the open packet; calls at the same tick keep
  // adding to it.
  if (open_ && tick != tick_) flush();
  tick_ = tick;
  open_ = true;
}

void MatchDemo::flush() {
  if (!open_) return;
  PacketWriter p;
  // Each packet begins with its tick message, then at most one entity message, then the buffered
  // messages in the order they were added.
  p.message(4, ProtoWriter().int32(1, tick_).str());
  if (!entities_.empty()) p.message(55, entity_message(entities_));
  for (const auto& [id, bytes] : messages_) p.message(id, bytes);
  command(7, tick_, ProtoWriter().bytes(3, p.data()).str());
  messages_.clear();
  entities_.clear();
  open_ = false;
}

MatchDemo& MatchDemo::event(std::int32_t tick, const std::string& game_event_message) {
  at(tick);
  messages_.emplace_back(207, game_event_message);
  return *this;
}

MatchDemo& MatchDemo::death(std::int32_t tick, const Death& d) {
  std::vector<msg::EventValue> v = {
      {4, "", 0, d.victim}, {4, "", 0, d.attacker}, {1, d.weapon}, {6, "", 0, 0, d.headshot},
      {6, "", 0, 0, d.smoke}, {6, "", 0, 0, d.noscope}, {6, "", 0, 0, d.air}, {6, "", 0, 0, d.blind},
      {2, "", d.distance_m}, {3, "", 0, d.hitgroup}};
  // penetrated is appended last and only when set, matching its place as the last key of
  // player_death.
  if (d.penetrated) v.push_back({3, "", 0, *d.penetrated});
  return event(tick, msg::game_event(kDeath, v));
}

MatchDemo& MatchDemo::hurt(std::int32_t tick, std::int32_t victim, std::int32_t attacker, std::int32_t damage) {
  return event(tick, msg::game_event(kHurt, {{4, "", 0, victim}, {4, "", 0, attacker}, {4, "", 0, damage}}));
}

MatchDemo& MatchDemo::fire(std::int32_t tick, std::int32_t userid) {
  // The fired weapon is always weapon_ak47.
  return event(tick, msg::game_event(kFire, {{4, "", 0, userid}, {1, "weapon_ak47"}}));
}

MatchDemo& MatchDemo::round_end(std::int32_t tick, std::int32_t winner) {
  return event(tick, msg::game_event(kRoundEnd, {{5, "", 0, winner}, {1, "#SFUI_Notice"}}));
}

MatchDemo& MatchDemo::freeze_end(std::int32_t tick) { return event(tick, msg::game_event(kFreezeEnd, {})); }

MatchDemo& MatchDemo::score(std::int32_t tick, std::uint8_t team, std::int32_t score) {
  at(tick);
  const std::uint32_t slot = team_slot(team);
  // Drops a pending update for the same team at this tick, so the last score wins within one
  // packet.
  std::erase_if(entities_, [&](const auto& e) { return e.first == slot; });
  entities_.emplace_back(slot, team_fields(team, score));
  return *this;
}

MatchDemo& MatchDemo::controller(std::int32_t tick, const Player& p) {
  at(tick);
  const std::uint32_t slot = controller_slot(p.userid);
  // Same rule for a controller slot: the latest fields replace any pending ones.
  std::erase_if(entities_, [&](const auto& e) { return e.first == slot; });
  entities_.emplace_back(slot, controller_fields(p));
  return *this;
}

MatchDemo& MatchDemo::filler(std::int32_t tick, const std::string& bytes) {
  at(tick);
  messages_.emplace_back(301, bytes);
  return *this;
}

std::string MatchDemo::take() {
  // Hands out everything written so far. written_ keeps the total length, so finish's offset stays
  // absolute, and taken_ records that the header bytes have left the buffer.
  taken_ = true;
  std::string out = std::move(out_);
  out_.clear();
  written_ += out.size();
  return out;
}

std::string MatchDemo::finish() {
  flush();
  // The final command's absolute offset, e.g. 300 bytes already taken plus 40 still buffered gives
  // 340.
  info_offset_ = static_cast<std::uint32_t>(written_ + out_.size());
  command(2, tick_, ProtoWriter().int32(2, tick_).str());
  if (!taken_) {
    // Writes the offset little-endian into bytes 8 to 11, which are still in out_ only when
    // nothing was taken.
    for (int k = 0; k < 4; ++k) out_[8 + k] = static_cast<char>(info_offset_ >> (8 * k));
  }
  return std::move(out_);
}

// Userid, steam id, name and team: alice and bob are on team 2, carl (steam id 0) and dave on team
// 3.
const Player alice{0, 76561198000000001ull, "alice", 2};
const Player bob{1, 76561198000000002ull, "bob", 2};
const Player carl{2, 0, "BOT Carl", 3};
const Player dave{3, 76561198000000004ull, "dave", 3};

// In round 1, after freeze end at 64, alice fires and hurts carl at tick 200 in one packet, then
// kills carl and dave, and bob dies to the world with attacker -1; team 2 wins at 1000. Round 2
// starts at 1100: carl knifes alice, dave kills bob through one wall, and team 3 wins at 2000.
std::string short_match() {
  MatchDemo m("de_test", {alice, bob, carl, dave});
  m.freeze_end(64);
  m.fire(200, 0).hurt(200, 2, 0, 150);
  m.death(256, Death{.victim = 2, .attacker = 0, .weapon = "weapon_ak47", .headshot = true, .distance_m = 10});
  m.death(320, Death{.victim = 3, .attacker = 0, .weapon = "awp", .noscope = true, .distance_m = 80, .hitgroup = 2});
  m.death(400, Death{.victim = 1, .attacker = -1, .weapon = "world"});
  m.round_end(1000, 2).freeze_end(1100);
  m.death(1200, Death{.victim = 0, .attacker = 2, .weapon = "knife_t"});
  m.death(1300, Death{.victim = 1, .attacker = 3, .weapon = "deagle", .penetrated = 1});
  m.round_end(2000, 3);
  return m.finish();
}

}  // namespace match_demo
