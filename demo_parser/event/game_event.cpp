/*
 * Builds event definitions from the descriptor list message, then decodes each event message
 * against them into a list of typed values, and converts those values to plain types with typed
 * errors. from_message runs once per descriptor list; build takes that list for every event and
 * fills one value slot per key in message order. get_value maps a key name to its position through
 * the definition and reads that slot. A key's position in its definition and a value's index in
 * the event must line up for lookups to work.
 */
#include "demo_parser/event/game_event.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "demo_parser/stream/debug_text.hpp"
#include "demo_parser/stream/utf8.hpp"

namespace demo_parser::event {

// The Kind cases follow the variant's index order, so each std::get<N> matches its case. Strings
// are escaped and floats formatted by the shared text helpers.
std::string EventValue::debug_text() const {
  switch (kind()) {
    case Kind::String: {
      std::string out = "String(\"";
      escape_into(out, std::get<0>(v_));
      return out + "\")";
    }
    case Kind::Float:
      return "Float(" + float_text(std::get<1>(v_)) + ")";
    case Kind::Int:
      return "Int(" + std::to_string(std::get<2>(v_)) + ")";
    case Kind::Bool:
      return std::get<3>(v_) ? "Bool(true)" : "Bool(false)";
    case Kind::Byte:
      return "Byte(" + std::to_string(std::get<4>(v_)) + ")";
    case Kind::U64:
      return "U64(" + std::to_string(std::get<5>(v_)) + ")";
  }
  return {};
}

// The error carries the source's debug text and the target name, e.g. Float(1.5) to "bool" gives
// "Conversion error: Float(1.5) -> bool".
GameEventError EventValue::conversion(std::string target) const {
  return GameEventError{GameEventError::Kind::Conversion, debug_text(), std::move(target)};
}

// Int, Float, Byte and U64 convert; Bool and String fail.
expected<int32_t, GameEventError> EventValue::to_i32() const {
  switch (kind()) {
    case Kind::Int:
      return std::get<2>(v_);
    case Kind::Float: {
      // Truncated toward zero, saturating at the limits; NaN gives 0.
      const float f = std::get<1>(v_);
      if (std::isnan(f)) return 0;
      // 2147483648.0f is 2^31, the smallest float above the int32 range. Converting an
      // out-of-range float to int is undefined, so these checks come before the cast, e.g. 3e9f
      // gives INT32_MAX.
      if (f >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
      if (f <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
      return static_cast<int32_t>(f);
    }
    case Kind::Byte:
      return static_cast<int32_t>(std::get<4>(v_));
    case Kind::U64: {
      const uint64_t u = std::get<5>(v_);
      // Only values below 2^31 fit, e.g. 2147483648 fails. The error's source is the bare number,
      // not "U64(...)".
      if (u < (uint64_t{1} << 31)) return static_cast<int32_t>(u);
      return unexpected(GameEventError{GameEventError::Kind::Conversion, std::to_string(u), "i32"});
    }
    default:
      return unexpected(conversion("i32"));
  }
}

// This and the next two accept only their exact kind, so an Int is never read as a float.
expected<bool, GameEventError> EventValue::to_bool() const {
  if (kind() == Kind::Bool) return std::get<3>(v_);
  return unexpected(conversion("bool"));
}

expected<float, GameEventError> EventValue::to_f32() const {
  if (kind() == Kind::Float) return std::get<1>(v_);
  return unexpected(conversion("f32"));
}

expected<std::string, GameEventError> EventValue::to_string() const {
  if (kind() == Kind::String) return std::get<0>(v_);
  return unexpected(conversion("String"));
}

// Keys get positions 0, 1, 2, ... in descriptor order. A repeated key name leaves both keys in the
// list, but by_name keeps the later one. A repeated event id replaces the earlier definition.
GameEventList GameEventList::from_message(const common::CSvcMsgGameEventList& msg) {
  GameEventList list;
  for (const auto& d : msg.descriptors) {
    auto def = std::make_shared<GameEventDefinition>();
    def->name = d.name.get();
    def->keys.reserve(d.keys.size());
    int32_t position = 0;
    for (const auto& k : d.keys) {
      auto key = std::make_shared<const GameEventKey>(GameEventKey{k.name.get(), position++, k.type.get()});
      def->by_name[key->name] = key;
      def->keys.push_back(std::move(key));
    }
    list.definitions[d.eventid.get()] = std::move(def);
  }
  return list;
}

// The id, definition and values are reset before the definition check, so a failed build leaves no
// values from the previous event.
bool GameEvent::build(const GameEventList& list, const common::CSvcMsgGameEvent& msg, GameEvent& event) {
  event.event_id_ = msg.eventid.get();
  event.definition_ = list.find(event.event_id_);
  event.values_.clear();
  if (!event.definition_) return false;
  for (const auto& k : msg.keys) {
    switch (k.type.get()) {
      case 1:
        event.values_.emplace_back(EventValue::string(stream::lossy_utf8(std::string_view(k.val_string.get()))));
        break;
      case 2:
        event.values_.emplace_back(EventValue::f32(k.val_float.get()));
        break;
      case 3:
      // Type codes 3 and 8 both read val_long; 4 and 9 both read val_short; each becomes an Int.
      case 8:
        event.values_.emplace_back(EventValue::i32(k.val_long.get()));
        break;
      case 4:
      case 9:
        event.values_.emplace_back(EventValue::i32(k.val_short.get()));
        break;
      case 5:
        // Only the low 8 bits are kept, e.g. 0x1FF becomes 0xFF.
        event.values_.emplace_back(EventValue::byte(static_cast<uint8_t>(k.val_byte.get() & 0xFF)));
        break;
      case 6:
        event.values_.emplace_back(EventValue::boolean(k.val_bool.get()));
        break;
      case 7:
        event.values_.emplace_back(EventValue::u64(k.val_uint64.get()));
        break;
      default:
        // An unknown type code keeps an empty slot, so later values stay at their key positions.
        event.values_.emplace_back(std::nullopt);
    }
  }
  return true;
}

const std::string& GameEvent::name() const {
  // With no definition this returns a static empty string, so the reference stays valid.
  static const std::string empty;
  return definition_ ? definition_->name : empty;
}

// A missing definition, an unknown key, a position past the received values, or an empty slot all
// give UnknownKey. The returned pointer points into values_ and holds only until the next build.
expected<const EventValue*, GameEventError> GameEvent::get_value(const std::string& key) const {
  const GameEventError unknown{GameEventError::Kind::UnknownKey, key, {}};
  if (!definition_) return unexpected(unknown);
  auto it = definition_->by_name.find(key);
  if (it == definition_->by_name.end()) return unexpected(unknown);
  const int32_t pos = it->second->position;
  if (pos < 0 || static_cast<size_t>(pos) >= values_.size() || !values_[static_cast<size_t>(pos)])
    return unexpected(unknown);
  return &*values_[static_cast<size_t>(pos)];
}

}  // namespace demo_parser::event
