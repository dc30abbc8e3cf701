// Field types, serializers built from crafted send tables, and dotted names both ways.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "demo_parser/entity/entity_layer.hpp"
#include "demo_parser/entity/serializer.hpp"
#include "demo_parser/parser/core.hpp"
#include "support/demo_writer/demo_writer.hpp"

namespace demo_parser::entity {
namespace {

using demo_writer::SendField;
using demo_writer::SendTablesWriter;

// Named array sizes map to fixed counts. The count is 0 when the brackets are empty, hold a
// non-number or a bare sign, or hold a number too big to fit; a negative count is kept. A bare
// "char" becomes uint8, and surrounding spaces are trimmed. CBodyComponent counts as a pointer
// without a '*', but a longer name starting with it does not.
TEST(FieldTypeGrammar, Texts) {
  struct Case {
    const char* text;
    const char* base;
    int32_t count;
    bool pointer;
    const char* generic;  // base of the generic, "" when none
  };
  const Case cases[] = {
      {"CNetworkUtlVectorBase< CHandle< CBaseEntity > >", "CNetworkUtlVectorBase", 0, false, "CHandle"},
      {"char[128]", "char", 128, false, ""},
      {"char", "uint8", 0, false, ""},
      {"uint8[MAX_ITEM_STOCKS]", "uint8", 8, false, ""},
      {"int32[MAX_ABILITY_DRAFT_ABILITIES]", "int32", 48, false, ""},
      {"int32[DOTA_ABILITY_DRAFT_HEROES_PER_GAME]", "int32", 10, false, ""},
      {"int32[]", "int32", 0, false, ""},
      {"int32[-2]", "int32", -2, false, ""},
      {"int32[+7]", "int32", 7, false, ""},
      {"int32[x]", "int32", 0, false, ""},
      {"int32[99999999999]", "int32", 0, false, ""},
      {"int32[-]", "int32", 0, false, ""},
      {"CCSPlayer_WeaponServices*", "CCSPlayer_WeaponServices", 0, true, ""},
      {"CBodyComponent", "CBodyComponent", 0, true, ""},
      {"CBodyComponentX", "CBodyComponentX", 0, false, ""},
      {"  float32  ", "float32", 0, false, ""},
      {"CHandle< CBaseEntity >*", "CHandle", 0, true, "CBaseEntity"},
  };
  for (const auto& c : cases) {
    auto t = FieldType::parse(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(t->base, c.base) << c.text;
    EXPECT_EQ(t->count, c.count) << c.text;
    EXPECT_EQ(t->pointer, c.pointer) << c.text;
    EXPECT_EQ(t->generic ? t->generic->base : std::string(), c.generic) << c.text;
  }
  // Generics nest: the inner generic keeps its own generic.
  auto nested = FieldType::parse("CNetworkUtlVectorBase< CHandle< CBaseEntity > >");
  ASSERT_TRUE(nested->generic && nested->generic->generic);
  EXPECT_EQ(nested->generic->generic->base, "CBaseEntity");
  // Unbalanced or misordered brackets fail to parse, as does a run of 1000 '<'.
  const std::vector<std::string> bad = {"int32[4", "int32]4[", "CHandle< X", "X >", std::string(1000, '<')};
  for (const auto& b : bad) EXPECT_FALSE(FieldType::parse(b).has_value()) << b;
  // Even balanced nesting 100 levels deep is rejected.
  EXPECT_FALSE(FieldType::parse(std::string(100, '<') + "x" + std::string(100, '>')).has_value());
}

// Runs on_send_tables on the payload into a fresh core. When a result pointer is given, the caller
// checks the outcome; otherwise the payload must succeed. Either way the core is returned with
// whatever serializers it holds.
ParserCore core_with(const std::string& payload, ParseResult<>* result = nullptr) {
  ParserCore core{common::CDemoFileInfo{}};
  auto r = on_send_tables(core, std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  if (result) *result = r;
  else EXPECT_TRUE(r.has_value()) << r.error().text();
  return core;
}

// A small class tree: CInner { x, y }, CTest { a, simtime, arr[4], vec<handle>, ptr (CInner*), table (CInner),
// s.named, c128 (char[128]), c (char), m_pGameModeRules }, CCSGameModeRules { w }.
SendTablesWriter test_tables() {
  SendTablesWriter w;
  const int32_t x = w.field({"uint32", "x"});
  const int32_t y = w.field({"float32", "y", 8, 0.0f, 255.0f});
  w.serializer("CInner", {x, y});
  std::vector<int32_t> f;
  // The send node "(root)" leaves the field without a send_node.
  f.push_back(w.field({"int32", "a", 0, 0, 0, 0, {}, "(root)", {}}));
  // The encoder text says coord, but the name m_flSimulationTime alone selects the SimTime
  // encoder.
  f.push_back(w.field({"float32", "m_flSimulationTime", 0, 0, 0, 0, {}, {}, "coord"}));
  f.push_back(w.field({"uint8[4]", "arr"}));
  f.push_back(w.field({"CNetworkUtlVectorBase< CHandle< CBaseEntity > >", "vec"}));
  f.push_back(w.field({"CInner*", "ptr", 0, 0, 0, 0, "CInner"}));
  f.push_back(w.field({"CUtlVectorEmbeddedNetworkVar< CInner >", "table", 0, 0, 0, 0, "CInner"}));
  // Send node "s" makes the dotted name "s.named".
  f.push_back(w.field({"Vector", "named", 0, 0, 0, 0, {}, "s", "normal"}));
  f.push_back(w.field({"char[128]", "c128"}));
  f.push_back(w.field({"char", "c"}));
  // Declared as bool, yet the name gets the GameModeRules decoder.
  f.push_back(w.field({"bool", "m_pGameModeRules"}));
  // "ab" and "abc" share the type text float32, so both point to one parsed type.
  f.push_back(w.field({"float32", "ab"}));
  f.push_back(w.field({"float32", "abc", 0, 0, 0, 0, {}, {}, "fixed8"}));
  w.serializer("CTest", f);
  const int32_t rules = w.field({"int32", "w"});
  // CTest's field "a" again: shared, so it keeps the decoder it got first.
  w.serializer("CCSGameModeRules", {rules, f[0]});
  return w;
}

TEST(SendTables, BuildsModelsDecodersAndSharedFields) {
  ParserCore core = core_with(test_tables().payload());
  const auto& sers = core.context.serializers;
  ASSERT_EQ(sers.size(), 3u);
  const Serializer& t = *sers.at("CTest");
  ASSERT_EQ(t.fields.size(), 12u);
  using K = FieldDecoder::Kind;
  struct Expect {
    FieldModel model;
    K decoder;
  };
  // uint8[4] becomes a fixed array, the handle vector a variable array, and CInner* a fixed table
  // decoded as a boolean. The embedded vector is a variable table, char[128] a string, and a bare
  // char an unsigned byte.
  const Expect expect[] = {
      {FieldModel::Simple, K::Signed32},      {FieldModel::Simple, K::Float32},
      {FieldModel::FixedArray, K::Unsigned8}, {FieldModel::VariableArray, K::Unsigned32},
      {FieldModel::FixedTable, K::Boolean},   {FieldModel::VariableTable, K::Unsigned32},
      {FieldModel::Simple, K::Vector},        {FieldModel::Simple, K::String},
      {FieldModel::Simple, K::Unsigned8},     {FieldModel::Simple, K::GameModeRules},
      {FieldModel::Simple, K::Float32},       {FieldModel::Simple, K::Float32},
  };
  for (size_t i = 0; i < t.fields.size(); ++i) {
    EXPECT_EQ(t.fields[i]->model, expect[i].model) << t.fields[i]->var_name;
    EXPECT_EQ(t.fields[i]->decoder.kind, expect[i].decoder) << t.fields[i]->var_name;
  }
  EXPECT_EQ(t.fields[1]->decoder.props.encoder, FieldEncoder::SimTime);  // by name, whatever the symbol says
  EXPECT_EQ(t.fields[3]->element_decoder.kind, K::Unsigned32);
  EXPECT_EQ(t.fields[4]->serializer, sers.at("CInner"));
  EXPECT_EQ(t.fields[6]->decoder.props.encoder, FieldEncoder::Normal);
  EXPECT_EQ(t.fields[11]->decoder.props.encoder, FieldEncoder::Fixed8);
  EXPECT_FALSE(t.fields[0]->send_node);  // "(root)"
  ASSERT_TRUE(t.fields[6]->send_node);
  EXPECT_EQ(*t.fields[6]->send_node, "s");
  const Serializer& rules = *sers.at("CCSGameModeRules");
  EXPECT_EQ(rules.fields[0]->decoder.kind, K::GameModeRules);
  // The shared field is the same object in both serializers, so it keeps CTest's Signed32 decoder.
  EXPECT_EQ(rules.fields[1], t.fields[0]);
  EXPECT_EQ(rules.fields[1]->decoder.kind, K::Signed32);
  // One parsed type per type text.
  EXPECT_EQ(t.fields[10]->field_type, t.fields[11]->field_type);
}

TEST(SendTables, DottedNamesBothWays) {
  ParserCore core = core_with(test_tables().payload());
  const Serializer& t = *core.context.serializers.at("CTest");
  // Fills the path components in order and sets last to the index of the final one.
  const auto path = [](std::vector<uint16_t> c) {
    FieldPath p;
    for (size_t i = 0; i < c.size(); ++i) p.path[i] = c[i];
    p.last = static_cast<uint32_t>(c.size() - 1);
    return p;
  };
  struct Case {
    FieldPath path;
    const char* name;
  };
  // Array and vector indices print as four zero-padded digits. A table index is followed by the
  // child's name, and a send node prefixes the field name.
  const Case cases[] = {
      {path({0}), "a"},           {path({2, 3}), "arr.0003"},   {path({3, 12}), "vec.0012"},
      {path({4}), "ptr"},         {path({4, 1}), "ptr.y"},      {path({5, 3, 1}), "table.0003.y"},
      {path({5}), "table"},       {path({6}), "s.named"},       {path({11}), "abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*t.get_name(c.path), c.name) << c.path.display();
    auto back = t.get_path(c.name);
    ASSERT_TRUE(back.has_value()) << c.name;
    EXPECT_EQ(back->display(), c.path.display()) << c.name;
  }
  // Alternative spellings resolve to the same path, and the name then reads back as given.
  auto plus = t.get_path("table.+003.y");
  ASSERT_TRUE(plus.has_value());
  EXPECT_EQ(plus->display(), "5/3/1");
  EXPECT_EQ(t.get_path("arr.+7")->display(), "2/7");
  auto bare = t.get_path("named");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->display(), "6");
  EXPECT_EQ(*t.get_name(*bare), "named");
  // Each failure returns the name it was given. The failures are an unknown field, a child of a
  // simple field, a non-numeric index, 70000 (too big for the uint16 path components), a two-digit
  // index, an unknown child, a table index with no child, a child of a simple float and the empty
  // name.
  for (const char* bad : {"nope", "a.b", "arr.x", "arr.70000", "table.03.y", "ptr.z", "table.0003", "ab.c", ""})
    EXPECT_EQ(t.get_path(bad).error(), bad) << bad;
}

TEST(SendTables, EmptyNamesAndLaterSerializers) {
  SendTablesWriter w;
  const int32_t a = w.field({"int32", "a"});
  // Registered under the empty name "".
  w.unnamed_serializer({a});
  // No nested serializer name: looks the empty name up and finds the unnamed serializer.
  const int32_t b = w.field({"CThing*", "b"});
  // Names a serializer that comes later in the message: not visible yet.
  const int32_t c = w.field({"CLater*", "c", 0, 0, 0, 0, "CLater"});
  w.serializer("CUser", {b, c});
  w.serializer("CLater", {a});
  ParserCore core = core_with(w.payload());
  const Serializer& user = *core.context.serializers.at("CUser");
  // b resolves to the unnamed serializer and becomes a fixed table; c names CLater, which is
  // declared after CUser, so it stays simple with no serializer.
  EXPECT_EQ(user.fields[0]->model, FieldModel::FixedTable);
  EXPECT_EQ(user.fields[0]->serializer, core.context.serializers.at(""));
  EXPECT_EQ(user.fields[1]->model, FieldModel::Simple);
  EXPECT_FALSE(user.fields[1]->serializer);
}

TEST(SendTables, MalformedTablesFailTheCommandAndAddNothing) {
  struct Case {
    const char* name;
    std::function<std::string()> payload;
  };
  // Turns a builder lambda into a function that returns the finished payload.
  const auto with = [](auto build) {
    return [build] {
      SendTablesWriter w;
      build(w);
      return w.payload();
    };
  };
  const Case cases[] = {
      {"field index skips ahead", with([](SendTablesWriter& w) {
         w.field({"int32", "a"});
         w.field({"int32", "b"});
         w.serializer("C", {1});
       })},
      {"field index beyond the fields", with([](SendTablesWriter& w) { w.serializer("C", {0}); })},
      {"negative field index", with([](SendTablesWriter& w) {
         w.field({"int32", "a"});
         w.serializer("C", {-1});
       })},
      {"unbalanced brackets", with([](SendTablesWriter& w) { w.serializer("C", {w.field({"int32[4", "a"})}); })},
      {"vector without element type",
       with([](SendTablesWriter& w) { w.serializer("C", {w.field({"CUtlVector", "a"})}); })},
      {"symbol beyond the list",
       [] {
         SendTablesWriter w;
         w.field({"int32", "a"});
         w.serializer("C", {0});
         // Hand-built serializer entry whose symbol index 99 lies past the symbol list, wrapped
         // with a varint length prefix inside bytes field 1.
         const std::string m = w.message(demo_writer::ProtoWriter()
                                             .message(1, demo_writer::ProtoWriter().int32(1, 99).packed(3, {0}))
                                             .str());
         demo_writer::ProtoWriter data;
         data.raw_varint(m.size()).raw(m);
         return demo_writer::ProtoWriter().bytes(1, data.str()).str();
       }},
      {"message cut short",
       [] {
         SendTablesWriter w;
         w.serializer("C", {w.field({"int32", "a"})});
         std::string p = w.payload();
         return demo_writer::ProtoWriter().bytes(1, "\x40" + std::string(10, '\x00')).str();
       }},
  };
  // Every malformed payload must fail with ProtobufDecode and leave no serializers, so a failed
  // command adds nothing.
  for (const auto& c : cases) {
    ParseResult<> r;
    ParserCore core = core_with(c.payload(), &r);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), ParserError::Kind::ProtobufDecode) << c.name;
    EXPECT_TRUE(core.context.serializers.empty()) << c.name;
  }
}

}  // namespace
}  // namespace demo_parser::entity
