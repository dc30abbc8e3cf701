#pragma once
// The full analysis pass over a demo: the parser reads the file once and the Reader observer collects the match.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "demo_movie/rounds.hpp"
#include "demo_parser/parser/parser.hpp"

namespace demo_movie::parse {

using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;
using Flag = std::shared_ptr<std::atomic<bool>>;

// The demo file as the parser reads it, counting for a progress ticker on another thread. The counter counts the
// bytes read, never a place sought to: a truncated file never reports more than its size.
class Tracked final : public demo_parser::stream::ByteSource {
 public:
  Tracked(std::unique_ptr<demo_parser::stream::ByteSource> file, Counter counter)
      : file_(std::move(file)), counter_(std::move(counter)) {}

  demo_parser::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override;
  demo_parser::expected<void, std::string> seek(std::uint64_t offset) override;
  // Counts the bytes read into `counter` from now on, starting from the bytes before the current place that were
  // read. Called on the reading thread.
  void count_into(Counter counter);

 private:
  std::unique_ptr<demo_parser::stream::ByteSource> file_;
  Counter counter_;
  std::uint64_t position_ = 0;  // the place of the next read
  std::uint64_t prefix_ = 0;    // bytes read without a gap from the start of the file
};

// A game event's value as a signed 32-bit number; none when the key is missing or the value is not a number.
std::optional<std::int32_t> event_int(const demo_parser::event::GameEvent& event, const std::string& key);
// A game event's "dmg_health" as a signed 32-bit number; none when missing or not a number.
std::optional<std::int32_t> int_value(const demo_parser::event::GameEvent& event);

// The tick of the context as the analysis counts it. Before the first tick the parser's tick is -1; events seen
// then belong to tick 0 rather than to the top of the unsigned range, where every later sum would wrap.
std::uint32_t tick_of(const demo_parser::Context& context);

class Reader final : public demo_parser::Observer {
 public:
  explicit Reader(Flag cancel) : cancel_(std::move(cancel)) {}

  demo_parser::Interests interests() override;
  demo_parser::ObserverResult on_demo_command(const demo_parser::Context&, demo_parser::common::EDemoCommands kind,
                                              demo_parser::Bytes payload) override;
  demo_parser::ObserverResult on_tick_start(const demo_parser::Context&) override;
  demo_parser::ObserverResult on_tick_end(const demo_parser::Context&) override;
  demo_parser::ObserverResult on_entity(const demo_parser::Context&, demo_parser::entity::EntityEvent,
                                        const demo_parser::entity::Entity& entity) override;
  demo_parser::ObserverResult on_game_event(const demo_parser::Context&,
                                            const demo_parser::event::GameEvent& event) override;

  // The player behind a game event's user id, with the team the controller holds; refreshes the player's name and
  // slot in the match.
  std::optional<std::pair<PlayerId, std::uint8_t>> who(const demo_parser::entity::Entities& entities,
                                                       std::int32_t userid);

  // Assembles the match from what was collected; the Reader is spent afterwards.
  rounds::DemoMatch take_match();

  std::size_t kill_count() const { return kills_.size(); }
  std::size_t freeze_end_count() const { return freeze_ends_.size(); }

 private:
  enum class Role : std::uint8_t { other, team, controller };
  Role role_of(const std::shared_ptr<const demo_parser::entity::Class>& klass);
  std::optional<std::pair<PlayerId, std::uint8_t>> who_key(const demo_parser::Context& context,
                                                           const demo_parser::event::GameEvent& event,
                                                           const std::string& key);

  std::string map_;
  std::vector<std::uint32_t> freeze_ends_;
  std::vector<rounds::RoundEnd> round_ends_;
  rounds::ScoreWatch scores_;
  std::vector<rounds::Kill> kills_;
  std::vector<rounds::HurtRecord> hurts_;
  rounds::DemoMatch found_;
  Flag cancel_;

  // Classes are told apart by identity on every entity notification; a name is compared once per class. The cache
  // keeps each class alive, so an address is never taken for a different class later.
  std::unordered_map<const demo_parser::entity::Class*, Role> roles_;
  std::vector<std::shared_ptr<const demo_parser::entity::Class>> pinned_;
  const demo_parser::entity::Class* last_class_ = nullptr;
  Role last_role_ = Role::other;
};

// Reads a whole demo into its match. Errors: "demoUnreadable" (with a diagnostic line except when the file cannot
// be opened) and "cancelled" when the flag was set by the time the run ended.
base::Result<rounds::DemoMatch> read_tracked(const std::filesystem::path& path, Flag cancel, Counter counter);

}  // namespace demo_movie::parse
