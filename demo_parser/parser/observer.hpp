#pragma once
// The observer interface: what a user of the parser implements to be told about a demo.
#include <cstdint>
#include <span>
#include <string>

#include "demo_parser/entity/entity.hpp"
#include "demo_parser/expected.hpp"
#include "demo_parser/proto/demo.hpp"

namespace demo_parser {

struct Context;
namespace event {
class GameEvent;
}
namespace string_table {
struct StringTable;
}

using Interests = uint64_t;

// Interest bits. Those that cause work (BASE_GAME_EVENTS, PARSE_ENTITIES, APPLY_STRING_TABLES) count when any
// observer has them; a notification goes only to the observers that have its bit.
struct Interest {
  static constexpr Interests DEMO_COMMANDS = 1ull << 0;
  static constexpr Interests NET_MESSAGES = 1ull << 1;
  static constexpr Interests SVC_MESSAGES = 1ull << 2;
  static constexpr Interests BASE_USER_MESSAGES = 1ull << 3;
  static constexpr Interests BASE_GAME_EVENTS = 1ull << 4;
  static constexpr Interests TICK_START = 1ull << 5;
  static constexpr Interests TICK_END = 1ull << 6;
  static constexpr Interests PARSE_ENTITIES = 1ull << 7;
  static constexpr Interests ENTITY_EVENTS = 1ull << 8;
  static constexpr Interests APPLY_STRING_TABLES = 1ull << 9;
  static constexpr Interests STRING_TABLE_EVENTS = 1ull << 10;
  static constexpr Interests STOP = 1ull << 11;
  static constexpr Interests CS2_USER_MESSAGES = 1ull << 16;
  static constexpr Interests CS2_GAME_EVENTS = 1ull << 17;
};

// An observer's failure: its text ends the run as an ObserverError.
using ObserverResult = expected<void, std::string>;

using Bytes = std::span<const uint8_t>;

// Every operation but `interests` gets the context first. Message bytes are views that live for the call only.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual Interests interests() = 0;
  virtual ObserverResult on_demo_command(const Context&, common::EDemoCommands, Bytes) { return {}; }
  virtual ObserverResult on_net_message(const Context&, uint32_t, Bytes) { return {}; }
  virtual ObserverResult on_svc_message(const Context&, uint32_t, Bytes) { return {}; }
  virtual ObserverResult on_base_user_message(const Context&, uint32_t, Bytes) { return {}; }
  virtual ObserverResult on_base_game_event(const Context&, uint32_t, Bytes) { return {}; }
  virtual ObserverResult on_tick_start(const Context&) { return {}; }
  virtual ObserverResult on_tick_end(const Context&) { return {}; }
  virtual ObserverResult on_entity(const Context&, entity::EntityEvent, const entity::Entity&) { return {}; }
  virtual ObserverResult on_game_event(const Context&, const event::GameEvent&) { return {}; }
  virtual ObserverResult on_string_table(const Context&, const string_table::StringTable&,
                                         std::span<const int32_t> /*changed rows*/) {
    return {};
  }
  virtual ObserverResult on_stop(const Context&) { return {}; }
  virtual ObserverResult on_cs2_user_message(const Context&, uint32_t, Bytes) { return {}; }
  virtual ObserverResult on_cs2_game_event(const Context&, uint32_t, Bytes) { return {}; }
};

}  // namespace demo_parser
