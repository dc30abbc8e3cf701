#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "demo_parser/event/game_event.hpp"

namespace demo_parser::event {
namespace {

TEST(EventValue, DebugTexts) {
  EXPECT_EQ(EventValue::i32(3).debug_text(), "Int(3)");
  EXPECT_EQ(EventValue::f32(1.5f).debug_text(), "Float(1.5)");
  EXPECT_EQ(EventValue::f32(3.0f).debug_text(), "Float(3.0)");
  EXPECT_EQ(EventValue::f32(-3.9f).debug_text(), "Float(-3.9)");
  EXPECT_EQ(EventValue::f32(0.1f).debug_text(), "Float(0.1)");
  EXPECT_EQ(EventValue::boolean(true).debug_text(), "Bool(true)");
  EXPECT_EQ(EventValue::byte(4).debug_text(), "Byte(4)");
  EXPECT_EQ(EventValue::u64(7).debug_text(), "U64(7)");
  EXPECT_EQ(EventValue::string("a\"b\\c\n\x01").debug_text(), "String(\"a\\\"b\\\\c\\n\\u{1}\")");
}

TEST(EventValue, Conversions) {
  struct Case {
    EventValue v;
    std::string i32;  // value or error text
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Floats truncate toward zero and saturate at the int32 limits, NaN becomes 0, and a u64
  // converts only up to 2147483647; strings and booleans fail.
  const Case cases[] = {
      {EventValue::i32(-7), "-7"},
      {EventValue::f32(-3.9f), "-3"},
      {EventValue::f32(3.9f), "3"},
      {EventValue::f32(1e20f), "2147483647"},
      {EventValue::f32(-1e20f), "-2147483648"},
      {EventValue::f32(nan), "0"},
      {EventValue::byte(255), "255"},
      {EventValue::u64(2147483647), "2147483647"},
      {EventValue::u64(2147483648ull), "Conversion error: 2147483648 -> i32"},
      {EventValue::string("5"), "Conversion error: String(\"5\") -> i32"},
      {EventValue::boolean(true), "Conversion error: Bool(true) -> i32"},
  };
  for (const auto& c : cases) {
    auto r = c.v.to_i32();
    EXPECT_EQ(r ? std::to_string(*r) : r.error().text(), c.i32) << c.v.debug_text();
  }
  EXPECT_EQ(EventValue::boolean(false).to_bool().value(), false);
  EXPECT_EQ(EventValue::i32(5).to_bool().error().text(), "Conversion error: Int(5) -> bool");
  EXPECT_EQ(EventValue::f32(2.5f).to_f32().value(), 2.5f);
  EXPECT_EQ(EventValue::i32(1).to_f32().error().text(), "Conversion error: Int(1) -> f32");
  EXPECT_EQ(EventValue::string("hi").to_string().value(), "hi");
  EXPECT_EQ(EventValue::boolean(true).to_string().error().text(), "Conversion error: Bool(true) -> String");
}

TEST(GameEvent, LookupByKeyName) {
  common::CSvcMsgGameEventList list_msg;
  auto& d = list_msg.descriptors.emplace_back();
  d.eventid = 5;
  d.name = std::string("player_hurt");
  // All four keys share type 3, but the message carries only three values, so the fourth key has
  // nothing to map to.
  for (const char* k : {"userid", "weird", "dmg_health", "armor"}) {
    auto& key = d.keys.emplace_back();
    key.name = std::string(k);
    key.type = 3;
  }
  const GameEventList list = GameEventList::from_message(list_msg);

  common::CSvcMsgGameEvent m;
  m.eventid = 5;
  auto add = [&](int32_t type, int32_t v) {
    auto& k = m.keys.emplace_back();
    k.type = type;
    k.val_long = v;
  };
  add(3, 11);
  add(0, 99);  // a type with no value kind keeps its slot
  add(8, 37);
  GameEvent e;
  // build fills e from the descriptor whose eventid matches the message and returns false when no
  // descriptor matches.
  ASSERT_TRUE(GameEvent::build(list, m, e));
  EXPECT_EQ(e.name(), "player_hurt");
  EXPECT_EQ((*e.get_value("userid"))->to_i32().value(), 11);
  EXPECT_EQ((*e.get_value("dmg_health"))->to_i32().value(), 37);  // not shifted by the slot before it
  // A slot whose type has no value kind holds no value, so its key reads as unknown even though it
  // has a position.
  EXPECT_EQ(e.get_value("weird").error().text(), "Unknown key: weird");
  EXPECT_EQ(e.get_value("armor").error().text(), "Unknown key: armor");  // beyond the values carried
  EXPECT_EQ(e.get_value("nope").error().text(), "Unknown key: nope");

  m.eventid = 6;
  EXPECT_FALSE(GameEvent::build(list, m, e));
}

}  // namespace
}  // namespace demo_parser::event
