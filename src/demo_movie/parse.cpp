/*
 * Runs one full parser pass over a demo file and gathers what the movie needs: the map name,
 * freeze ends, round ends, kills, damage, and each player's combat ticks, names and slots.
 * read_tracked opens the file, wraps it in Tracked so the bytes read feed a progress counter,
 * attaches a Reader observer, runs the parser to the end, and then takes the assembled match.
 * Reader caches a role for each entity class, follows team scores as a second source of round
 * ends, and resolves event user ids to player controllers. The cancel flag is checked at the start
 * of every tick.
 */
#include "demo_movie/parse.hpp"

#include <fcntl.h>

#include <algorithm>
#include <string>

#include "base/diag.hpp"
#include "base/fs.hpp"

namespace demo_movie::parse {

namespace dp = demo_parser;

namespace {

// Team numbers as team entities and round_end winners carry them; any other team number is
// ignored.
constexpr std::uint8_t kTeamA = 2;
constexpr std::uint8_t kTeamB = 3;
constexpr std::int32_t kFileHeader = 1;  // the demo command that carries the map name

// False when the key is missing, its value is null, or the value does not convert to a bool.
bool event_flag(const dp::event::GameEvent& event, const std::string& key) {
  auto value = event.get_value(key);
  if (!value || *value == nullptr) return false;
  return (*value)->to_bool().value_or(false);
}

// A missing property, a null value and a failed conversion all give nullopt.
template <class T, class Convert>
std::optional<T> property(const dp::entity::Entity& entity, std::string_view name, Convert convert) {
  auto value = entity.get_property_by_name(name);
  if (!value || *value == nullptr) return std::nullopt;
  auto converted = convert(**value);
  if (!converted) return std::nullopt;
  return *converted;
}

std::optional<std::uint8_t> u8_property(const dp::entity::Entity& e, std::string_view name) {
  return property<std::uint8_t>(e, name, [](const dp::entity::FieldValue& v) { return v.to_u8(); });
}
std::optional<std::uint32_t> u32_property(const dp::entity::Entity& e, std::string_view name) {
  return property<std::uint32_t>(e, name, [](const dp::entity::FieldValue& v) { return v.to_u32(); });
}
std::optional<std::uint64_t> u64_property(const dp::entity::Entity& e, std::string_view name) {
  return property<std::uint64_t>(e, name, [](const dp::entity::FieldValue& v) { return v.to_u64(); });
}
std::optional<std::string> text_property(const dp::entity::Entity& e, std::string_view name) {
  return property<std::string>(e, name, [](const dp::entity::FieldValue& v) { return v.to_string(); });
}

}  // namespace

// The bytes read are added to the counter. prefix_ grows only when the read began inside the
// unbroken run from the start: after reading 0..100, a seek to 5000 and a read of 10 bytes leave
// prefix_ at 100, while a seek back to 40 and a read of 200 bytes raise it to 240.
dp::expected<std::size_t, std::string> Tracked::read(std::span<std::uint8_t> out) {
  auto got = file_->read(out);
  // A failed read is passed on without counting anything.
  if (!got) return got;
  counter_->fetch_add(*got);
  const std::uint64_t from = position_;
  position_ += *got;
  if (from <= prefix_) prefix_ = std::max(prefix_, position_);
  return got;
}

dp::expected<void, std::string> Tracked::seek(std::uint64_t offset) {
  // A seek moves the place of the next read, nothing is read: a place past the end must not count as progress.
  auto done = file_->seek(offset);
  // The place moves only when the seek succeeded.
  if (done) position_ = offset;
  return done;
}

void Tracked::count_into(Counter counter) {
  // Reading goes on from here; what lies before it counts as read as far as it was read, which for a file shorter
  // than its own header is less than the place.
  counter->store(std::min(position_, prefix_));
  counter_ = std::move(counter);
}

std::optional<std::int32_t> event_int(const dp::event::GameEvent& event, const std::string& key) {
  auto value = event.get_value(key);
  if (!value || *value == nullptr) return std::nullopt;
  auto number = (*value)->to_i32();
  if (!number) return std::nullopt;
  return *number;
}

std::optional<std::int32_t> int_value(const dp::event::GameEvent& event) { return event_int(event, "dmg_health"); }

std::uint32_t tick_of(const dp::Context& context) {
  return context.tick < 0 ? 0 : static_cast<std::uint32_t>(context.tick);
}

dp::Interests Reader::interests() {
  using dp::Interest;
  // Demo commands supply the map, game events the rounds and combat, tick start the cancel check,
  // tick end the score settling, and entities the team scores and controller lookups.
  return Interest::DEMO_COMMANDS | Interest::BASE_GAME_EVENTS | Interest::TICK_START | Interest::TICK_END |
         Interest::PARSE_ENTITIES | Interest::ENTITY_EVENTS;
}

dp::ObserverResult Reader::on_demo_command(const dp::Context&, dp::common::EDemoCommands kind, dp::Bytes payload) {
  // Only the file header is decoded; a header that fails to decode leaves map_ as it was.
  if (kind.value != kFileHeader) return {};
  auto header = dp::common::CDemoFileHeader::decode(payload);
  if (header) map_ = header->map_name.get();
  return {};
}

dp::ObserverResult Reader::on_tick_start(const dp::Context&) {
  // An error returned from the observer stops run_to_end. read_tracked checks the flag itself so
  // that it can report "cancelled".
  if (cancel_->load()) return dp::unexpected(std::string("cancelled"));
  return {};
}

dp::ObserverResult Reader::on_tick_end(const dp::Context& context) {
  scores_.settle(tick_of(context));
  return {};
}

Reader::Role Reader::role_of(const std::shared_ptr<const dp::entity::Class>& klass) {
  // Notifications come in runs of one class (a packet updates the players one after the other).
  if (klass.get() == last_class_) return last_role_;
  last_class_ = klass.get();
  // The one-entry cache is checked first; the map and the class name are only reached when the
  // class changes.
  if (auto found = roles_.find(klass.get()); found != roles_.end()) return last_role_ = found->second;
  Role role = Role::other;
  if (klass->name == "CCSTeam") role = Role::team;
  if (klass->name == "CCSPlayerController") role = Role::controller;
  roles_.emplace(klass.get(), role);
  pinned_.push_back(klass);
  return last_role_ = role;
}

dp::ObserverResult Reader::on_entity(const dp::Context&, dp::entity::EntityEvent, const dp::entity::Entity& entity) {
  // Only team entities matter here. m_iTeamNum chooses which of the two scores is updated, and
  // updates that lack either property are skipped.
  if (role_of(entity.klass) != Role::team) return {};
  const auto team = u8_property(entity, "m_iTeamNum");
  const auto score = u32_property(entity, "m_iScore");
  if (!team || !score) return {};
  if (*team == kTeamA) scores_.current.team2 = *score;
  if (*team == kTeamB) scores_.current.team3 = *score;
  return {};
}

std::optional<std::pair<PlayerId, std::uint8_t>> Reader::who(const dp::entity::Entities& entities,
                                                             std::int32_t userid) {
  if (userid < 0) return std::nullopt;
  // The low byte of the user id plus one gives the controller's entity slot: user id 3 gives slot
  // 4, and 0x105 gives slot 6.
  const auto slot = static_cast<std::uint32_t>(userid & 0xFF) + 1;
  if (slot >= entities.slots.size()) return std::nullopt;
  const dp::entity::Entity& controller = entities.slots[slot];
  // An index of -1 marks an empty slot.
  if (controller.index == -1 || role_of(controller.klass) != Role::controller) return std::nullopt;
  const auto steam_id = u64_property(controller, "m_steamID");
  // Without a nonzero Steam id, the slot number becomes the player id.
  const PlayerId id = steam_id && *steam_id != 0 ? *steam_id : slot;
  const std::uint8_t team = u8_property(controller, "m_iTeamNum").value_or(0);
  // The name is updated only when the property is present, so the last name seen is kept.
  if (auto name = text_property(controller, "m_iszPlayerName")) found_.names[id] = std::move(*name);
  found_.slots[id] = slot;
  return std::pair{id, team};
}

std::optional<std::pair<PlayerId, std::uint8_t>> Reader::who_key(const dp::Context& context,
                                                                 const dp::event::GameEvent& event,
                                                                 const std::string& key) {
  const auto userid = event_int(event, key);
  if (!userid) return std::nullopt;
  return who(context.entities, *userid);
}

dp::ObserverResult Reader::on_game_event(const dp::Context& context, const dp::event::GameEvent& event) {
  static const std::string userid = "userid";
  static const std::string attacker_key = "attacker";
  const std::string& name = event.name();
  const std::uint32_t tick = tick_of(context);

  if (name == "round_freeze_end") {
    freeze_ends_.push_back(tick);
  } else if (name == "round_end") {
    const auto winner = event_int(event, "winner");
    // A round_end whose winner is neither team is not recorded.
    if (winner && (*winner == kTeamA || *winner == kTeamB))
      round_ends_.push_back({tick, static_cast<std::uint8_t>(*winner)});
  } else if (name == "weapon_fire") {
    if (auto shooter = who_key(context, event, userid)) found_.note_combat(shooter->first, tick);
  } else if (name == "player_hurt") {
    const auto victim = who_key(context, event, userid);
    const auto attacker = who_key(context, event, attacker_key);
    // A hurt whose victim or attacker cannot be resolved is dropped entirely, combat ticks
    // included.
    if (victim && attacker) {
      found_.note_combat(victim->first, tick);
      found_.note_combat(attacker->first, tick);
      const std::int32_t damage = int_value(event).value_or(0);
      // Negative damage is clamped to 0.
      hurts_.push_back({attacker->first, victim->first, tick, damage < 0 ? 0u : static_cast<std::uint32_t>(damage),
                        attacker->second, victim->second});
    }
  } else if (name == "player_death") {
    const auto victim = who_key(context, event, userid);
    // A death is kept without a resolved attacker (attacker 0, team 0), but not without a victim.
    if (!victim) return {};
    const auto attacker = who_key(context, event, attacker_key);
    rounds::Kill kill;
    if (auto weapon = event.get_value("weapon"); weapon && *weapon != nullptr)
      kill.weapon = (*weapon)->to_string().value_or(std::string());
    kill.attacker = attacker ? attacker->first : 0;
    kill.victim = victim->first;
    kill.tick = tick;
    kill.headshot = event_flag(event, "headshot");
    kill.through_smoke = event_flag(event, "thrusmoke");
    kill.no_scope = event_flag(event, "noscope");
    kill.in_air = event_flag(event, "attackerinair");
    kill.blind = event_flag(event, "attackerblind");
    kill.attacker_team = attacker ? attacker->second : 0;
    kill.victim_team = victim->second;
    kills_.push_back(std::move(kill));
    found_.note_combat(victim->first, tick);
    if (attacker) found_.note_combat(attacker->first, tick);
  }
  return {};
}

rounds::DemoMatch Reader::take_match() {
  rounds::DemoMatch match = std::move(found_);
  match.map = std::move(map_);
  // round_end events are preferred; the round ends that scores_ derived from score changes are
  // used only when no usable round_end was seen.
  const std::vector<rounds::RoundEnd>& ends = round_ends_.empty() ? scores_.rounds : round_ends_;
  match.assemble(freeze_ends_, ends, std::move(kills_), hurts_);
  return match;
}

base::Result<rounds::DemoMatch> read_tracked(const std::filesystem::path& path, Flag cancel, Counter counter) {
  // Opened here as a regular file, never waiting on a pipe put at the name since the demo was checked; the
  // parser reads the descriptor it is handed rather than opening the name again.
  auto fd = base::open_regular(path, O_RDONLY, 0, base::Follow::Yes);
  if (!fd) return base::fail("demoUnreadable");
  auto file = dp::stream::FileSource::adopt(*fd);
  // Opening peeks at the file information near the end, then goes back to the start: counted apart, so the reading
  // progress never jumps to the end and back.
  auto tracked = std::make_unique<Tracked>(std::move(file), std::make_shared<std::atomic<std::uint64_t>>(0));
  // A reference kept before ownership moves into the parser; it is used only when from_reader
  // succeeded.
  Tracked& source = *tracked;
  auto parser = dp::Parser::from_reader(std::move(tracked));
  if (parser) source.count_into(counter);
  if (!parser) {
    base::diag("demo movie: not a CS2 demo: " + parser.error().text());
    return base::fail("demoUnreadable");
  }
  auto reader = (*parser)->add_observer(std::make_shared<Reader>(cancel));
  auto run = (*parser)->run_to_end();
  // This is checked before the run result, so a run stopped by cancelling reports "cancelled" even
  // though it also returned the observer's error.
  if (cancel->load()) return base::fail("cancelled");
  if (!run) {
    base::diag("demo movie: could not read the demo: " + run.error().text());
    return base::fail("demoUnreadable");
  }
  // The counts are taken before take_match moves the kills out, so the diagnostic below can report
  // them.
  const std::size_t kill_count = reader->kill_count();
  const std::size_t freeze_ends = reader->freeze_end_count();
  rounds::DemoMatch match = reader->take_match();
  // A demo that yields no rounds is reported as unreadable.
  if (match.rounds.empty()) {
    base::diag("demo movie: no rounds in the demo (" + std::to_string(kill_count) + " kills, " +
               std::to_string(freeze_ends) + " freeze ends)");
    return base::fail("demoUnreadable");
  }
  return match;
}

}  // namespace demo_movie::parse
