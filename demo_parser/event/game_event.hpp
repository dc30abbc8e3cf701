#pragma once
// Game events: the descriptor list the server sends once, and events decoded against it into named typed values.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "demo_parser/parser/error.hpp"
#include "demo_parser/proto/netmessages.hpp"

namespace demo_parser::event {

class EventValue {
 public:
  enum class Kind { String, Float, Int, Bool, Byte, U64 };

  static EventValue string(std::string v) { return EventValue(V(std::in_place_index<0>, std::move(v))); }
  static EventValue f32(float v) { return EventValue(V(std::in_place_index<1>, v)); }
  static EventValue i32(int32_t v) { return EventValue(V(std::in_place_index<2>, v)); }
  static EventValue boolean(bool v) { return EventValue(V(std::in_place_index<3>, v)); }
  static EventValue byte(uint8_t v) { return EventValue(V(std::in_place_index<4>, v)); }
  static EventValue u64(uint64_t v) { return EventValue(V(std::in_place_index<5>, v)); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }

  // "Int(3)", "Float(1.5)", "String(\"a\\\"b\")", ...
  std::string debug_text() const;

  expected<int32_t, GameEventError> to_i32() const;
  expected<bool, GameEventError> to_bool() const;
  expected<float, GameEventError> to_f32() const;
  expected<std::string, GameEventError> to_string() const;

  bool operator==(const EventValue&) const = default;

 private:
  using V = std::variant<std::string, float, int32_t, bool, uint8_t, uint64_t>;
  explicit EventValue(V v) : v_(std::move(v)) {}
  GameEventError conversion(std::string target) const;
  V v_;
};

struct GameEventKey {
  std::string name;
  int32_t position = 0;
  int32_t type = 0;
};

struct GameEventDefinition {
  std::string name;
  std::vector<std::shared_ptr<const GameEventKey>> keys;
  std::unordered_map<std::string, std::shared_ptr<const GameEventKey>> by_name;
};

struct GameEventList {
  std::unordered_map<int32_t, std::shared_ptr<const GameEventDefinition>> definitions;

  static GameEventList from_message(const common::CSvcMsgGameEventList& msg);  // GameEventList::new
  const GameEventDefinition* find(int32_t id) const {
    auto it = definitions.find(id);
    return it == definitions.end() ? nullptr : it->second.get();
  }
};

// One event, alive for one notification. A key whose type has no value kind keeps an empty slot, so the keys after
// it keep their positions.
class GameEvent {
 public:
  // GameEvent::new. Refills `event` (keeping its memory); false when the list has no definition for the event id.
  static bool build(const GameEventList& list, const common::CSvcMsgGameEvent& msg, GameEvent& event);

  int32_t event_id() const { return event_id_; }
  const std::string& name() const;
  expected<const EventValue*, GameEventError> get_value(const std::string& key) const;
  const std::vector<std::optional<EventValue>>& values() const { return values_; }

 private:
  int32_t event_id_ = 0;
  std::vector<std::optional<EventValue>> values_;
  const GameEventDefinition* definition_ = nullptr;
};

}  // namespace demo_parser::event
