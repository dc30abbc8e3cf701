// Entities end to end over written demos: creation from instance baselines, updates, leaves and deletes, the
// observers that hear of them, property lookups and the faults of entity data.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "demo_parser/parser/parser.hpp"
#include "seed_demos.hpp"
#include "support/demo_writer/demo_writer.hpp"

namespace demo_parser {
namespace {

using namespace demo_writer;

// Classes CClass0..CClass3 share the fields of the seed demo: 0 m_iTeamNum, 1 m_vecOrigin, 2 m_iszName, 3 m_pInner
// (x, y), 4 m_arr, 5 m_flSimulationTime.
std::string prologue_classes() {
  // The class list sent as command 5 of the prologue, with ids 0 to 3 matched to the names the
  // tests expect.
  return msg::class_info({{0, "CClass0"}, {1, "CClass1"}, {2, "CClass2"}, {3, "CClass3"}});
}

// Entity field data that sets only field 0, m_iTeamNum, to t as a signed varint; used as baseline
// rows and their updates.
std::string team(int32_t t) {
  BitWriter w;
  write_paths(w, {{0}});
  w.var_i32(t);
  return w.finish();
}

// One table shape serves both the creation of instancebaseline and its updates, so rows are
// encoded the same way each time.
const TableShape kBaselines{false, 0, 0, true};

// Builds a demo: commands 4 and 5 carry the seed send tables and the class list, a signon packet
// carries server info (message 40) and the instancebaseline table (message 44), then command 3 at
// tick 0. Each later message goes into its own packet at the next tick.
struct Demo {
  DemoWriter w;
  int32_t tick = 0;
  explicit Demo(std::optional<int32_t> max_classes = 1024,
                std::vector<std::pair<std::string, std::string>> baselines = {}) {
    w.command(4, -1, demo_parser_seeds::entity_send_tables()).command(5, -1, prologue_classes());
    PacketWriter signon;
    signon.message(40, msg::server_info(max_classes));
    std::vector<Entry> rows;
    // Each baseline row is keyed by the class id written as decimal text, with the team data as
    // its bytes.
    for (auto& [key, bytes] : baselines) rows.push_back({1, key, {}, bytes});
    signon.message(44, msg::create_string_table("instancebaseline", static_cast<int32_t>(rows.size()),
                                                entries(rows, kBaselines), kBaselines));
    w.packet(-1, signon, 8);
    w.command(3, 0, "");
  }
  // Entity data is sent as message 55.
  Demo& entities(const EntityDataWriter& e) { return message(55, e.message()); }
  Demo& message(uint32_t id, const std::string& bytes) {
    PacketWriter p;
    p.message(id, bytes);
    // Pre-increment gives the first message tick 1, after the prologue's tick 0.
    w.packet(++tick, p);
    return *this;
  }
  // Replaces baseline rows (row 0 onwards) through a string-table update.
  Demo& baseline_update(std::vector<Entry> rows) {
    // Sent as message 45; a row with an empty key replaces the row at its position, as
    // ABaselineReplacedAfterUseIsDecodedAgain shows for class 1.
    return message(45, msg::update_string_table(0, static_cast<int32_t>(rows.size()), entries(rows, kBaselines)));
  }
  std::string finish() { return w.finish(); }
};

// Logs each entity event as "kind index class" plus the team or "no team", and fails once a line
// equals fail_at; the default empty fail_at never matches, since no log line is empty.
class Recorder : public Observer {
 public:
  explicit Recorder(Interests i, std::string fail_at = {}) : interests_(i), fail_at_(std::move(fail_at)) {}
  Interests interests() override { return interests_; }
  ObserverResult on_entity(const Context&, entity::EntityEvent e, const entity::Entity& ent) override {
    // Indexed by the event's value, so the event enum must keep the order created, updated,
    // deleted.
    static const char* kinds[] = {"created", "updated", "deleted"};
    std::string line = std::string(kinds[static_cast<int>(e)]) + " " + std::to_string(ent.index) + " " +
                       ent.klass->name;
    // A failed lookup, such as a field the entity never set, prints "no team" instead of ending
    // the test.
    auto t = ent.get_property_by_name("m_iTeamNum");
    line += t ? " team " + (*t)->debug_text() : std::string(" no team");
    log.push_back(line);
    // An observer error ends the run with kind ObserverError and this text, as
    // ObserverFailureStopsThePacket checks.
    if (line == fail_at_) return unexpected(std::string("enough"));
    return {};
  }
  std::vector<std::string> log;

 private:
  Interests interests_;
  std::string fail_at_;
};

// The parser is kept past the run so tests can look at its entity slots afterwards.
struct Outcome {
  ParseResult<> result;
  std::unique_ptr<Parser> parser;
};

Outcome run(const std::string& file, const std::vector<std::shared_ptr<Observer>>& observers) {
  std::vector<uint8_t> bytes(file.begin(), file.end());
  // The demo bytes are copied into a memory source; p is dereferenced even when the EXPECT above
  // fails.
  auto p = Parser::from_reader(std::make_unique<stream::MemorySource>(std::move(bytes)));
  EXPECT_TRUE(p.has_value());
  for (auto& o : observers) (*p)->add_observer(o);
  // The result is returned unchecked so that failing tests can compare its error.
  auto r = (*p)->run_to_end();
  return {std::move(r), std::move(*p)};
}

// Both interests are needed to hear events: PARSE_ENTITIES alone parses entities without telling
// an observer, as the deaf recorder shows.
constexpr Interests kEntities = Interest::PARSE_ENTITIES | Interest::ENTITY_EVENTS;

TEST(Entities, CreateUpdateLeaveDeleteAndTheirEvents) {
  // Class 1 has a baseline that sets team 2; class 3 has none.
  Demo d(1024, {{"1", team(2)}});
  {
    EntityDataWriter e(11);
    e.create(0, 1, 5);  // from the baseline of class 1 (team 2), nothing of its own
    write_paths(e.bits(), {});
    e.create(5, 3);  // no baseline: team set by the create itself
    write_paths(e.bits(), {{0}});
    e.bits().var_i32(3);
    d.entities(e);
  }
  {
    EntityDataWriter e(11);
    e.update(0);
    // Paths 0 and 2 set team 7 and m_iszName "alice" on entity 0.
    write_paths(e.bits(), {{0}, {2}});
    e.bits().var_i32(7).cstring("alice");
    // Slot 3 was never created, so leaving it tells no observer and it keeps index -1 and the
    // default class.
    e.leave(3);
    // The delete is told with the entity's state at that moment (team 3); afterwards the slot's
    // index is -1.
    e.remove(5);
    d.entities(e);
  }
  {
    // A deleted slot keeps its class: an update still reads with it and tells Updated.
    EntityDataWriter e(11);
    e.update(5);
    write_paths(e.bits(), {{0}});
    e.bits().var_i32(1);
    d.entities(e);
  }
  auto seen = std::make_shared<Recorder>(kEntities);
  auto deaf = std::make_shared<Recorder>(Interest::PARSE_ENTITIES | Interest::TICK_END);
  Outcome r = run(d.finish(), {seen, deaf});
  ASSERT_TRUE(r.result.has_value()) << r.result.error().text();
  // The last line's index -1 shows that the deleted slot keeps its class and state, and only its
  // index is reset.
  EXPECT_EQ(seen->log, (std::vector<std::string>{
                           "created 0 CClass1 team Signed32(2)",
                           "created 5 CClass3 team Signed32(3)",
                           "updated 0 CClass1 team Signed32(7)",
                           "deleted 5 CClass3 team Signed32(3)",
                           "updated -1 CClass3 team Signed32(1)",
                       }));
  EXPECT_TRUE(deaf->log.empty());
  const auto& slots = r.parser->context().entities.slots;
  // The third argument of the first create is read back as the slot's serial.
  EXPECT_EQ(slots[0].serial, 5u);
  EXPECT_EQ(slots[0].get_property_by_name("m_iszName").value()->debug_text(), "String(\"alice\")");
  EXPECT_EQ(slots[5].index, -1);
  EXPECT_EQ(slots[3].index, -1);
  // The default class has an empty name, which is what a never-created slot reports.
  EXPECT_EQ(slots[3].klass->name, "");
}

TEST(Entities, EverySlotIsThereAndKeepsItsPlace) {
  entity::Entities entities;
  const auto& seen = entities.slots;
  // All 8192 slots exist from the start, each with index -1, serial 0 and the default class.
  ASSERT_EQ(seen.size(), 8192u);
  // 63 and 64 sit on either side of a block edge, and 8191 is the last slot.
  for (size_t i : {size_t{0}, size_t{63}, size_t{64}, size_t{8191}}) {
    EXPECT_EQ(seen[i].index, -1) << i;
    EXPECT_EQ(seen[i].serial, 0u) << i;
    EXPECT_EQ(seen[i].klass, entity::default_class()) << i;
  }
  entity::Entity& first = entities.slots[5];
  first.index = 5;
  first.serial = 77;
  // Slots written later, in the same block and in others, leave the earlier one where it was.
  for (size_t i : {size_t{6}, size_t{64}, size_t{8191}, size_t{4000}}) entities.slots[i].index = static_cast<int32_t>(i);
  // Writing later slots leaves slot 5 at the same address, so references into the slots stay
  // valid.
  EXPECT_EQ(&seen[5], &first);
  EXPECT_EQ(seen[5].serial, 77u);
  EXPECT_EQ(seen[8191].index, 8191);
  EXPECT_EQ(seen[4001].index, -1);
  EXPECT_EQ(seen[65].index, -1);
}

TEST(Entities, IndexStepsAndClassIdWidth) {
  // Steps 0 and 4 address entities 0 and 5; without server info the class id has no bits and is class 0.
  Demo d(std::nullopt);
  EntityDataWriter e(0);
  e.create(0, 0);
  write_paths(e.bits(), {});
  e.create(5, 0);
  write_paths(e.bits(), {});
  d.entities(e);
  // Absent or negative entry counts read nothing, whatever the data says.
  d.message(55, ProtoWriter().bytes(7, std::string(8, '\xFF')).str());
  // A count of -3 reads nothing, just as an absent count does.
  d.message(55, ProtoWriter().int32(2, -3).bytes(7, std::string(8, '\xFF')).str());
  auto seen = std::make_shared<Recorder>(kEntities);
  Outcome r = run(d.finish(), {seen});
  ASSERT_TRUE(r.result.has_value()) << r.result.error().text();
  // Only the two creates of the first message show; the two later messages add nothing.
  EXPECT_EQ(seen->log, (std::vector<std::string>{"created 0 CClass0 no team", "created 5 CClass0 no team"}));
}

TEST(Entities, ABaselineReplacedAfterUseIsDecodedAgain) {
  // Two creates of class 1 decode its baseline once (a change of the cached state would show in both otherwise); a
  // baseline that arrives or changes later is used by entities created after it.
  Demo d(1024, {{"1", team(2)}});
  // Each create is its own message at its own tick, with no fields of its own, so the entity shows
  // only its baseline.
  auto create = [&](uint32_t index, uint32_t klass) {
    EntityDataWriter e(11);
    e.create(index, klass);
    write_paths(e.bits(), {});
    d.entities(e);
  };
  // Both class 1 entities read team 2; a change to a cached baseline state would have shown in the
  // second.
  create(1, 1);
  create(2, 1);
  create(3, 2);  // no baseline yet for class 2
  // The row with the empty key replaces row 0 (class 1) with team 4, and the row keyed "2" adds a
  // baseline for class 2 with team 6.
  d.baseline_update({{1, {}, {}, team(4)}, {1, "2", {}, team(6)}});
  create(4, 1);
  create(5, 2);
  auto seen = std::make_shared<Recorder>(kEntities);
  Outcome r = run(d.finish(), {seen});
  ASSERT_TRUE(r.result.has_value()) << r.result.error().text();
  // Entity 4 reads team 4 from the replaced baseline, and entity 5 uses class 2's new one; entity
  // 3, created before it, has no team.
  EXPECT_EQ(seen->log, (std::vector<std::string>{
                           "created 1 CClass1 team Signed32(2)",
                           "created 2 CClass1 team Signed32(2)",
                           "created 3 CClass2 no team",
                           "created 4 CClass1 team Signed32(4)",
                           "created 5 CClass2 team Signed32(6)",
                       }));
}

TEST(Entities, PropertyLookups) {
  Demo d;
  EntityDataWriter e(11);
  e.create(7, 2);
  // The paths set m_pInner's presence, m_pInner.y, m_arr's length 3 and m_arr's element 2 to 42;
  // the written values follow in path order.
  write_paths(e.bits(), {{3}, {3, 1}, {4}, {4, 2}});
  e.bits().boolean(true).bits(0, 1).bits(512, 10).var_u32(3).var_u32(42);
  d.entities(e);
  Outcome r = run(d.finish(), {std::make_shared<Recorder>(kEntities)});
  ASSERT_TRUE(r.result.has_value()) << r.result.error().text();
  const entity::Entity& ent = r.parser->context().entities.slots[7];
  EXPECT_EQ(ent.get_property_by_name("m_pInner").value()->debug_text(), "Boolean(true)");
  EXPECT_EQ(ent.get_property_by_name("m_arr").value()->debug_text(), "Unsigned32(3)");
  // An element index may be written with or without leading zeros.
  EXPECT_EQ(ent.get_property_by_name("m_arr.0002").value()->debug_text(), "Unsigned16(42)");
  EXPECT_EQ(ent.get_property_by_name("m_arr.2").value()->debug_text(), "Unsigned16(42)");
  EXPECT_EQ(ent.get_property_by_name("m_pInner.y").value()->to_u32().value(), 0u);
  struct Miss {
    const char* name;
    EntityError::Kind kind;
    const char* text;
  };
  // Fields that exist but hold no value give PropertyNotFound with their resolved field path;
  // names with no field path give FieldPathNotFound.
  const Miss misses[] = {
      {"m_iTeamNum", EntityError::Kind::PropertyNotFound,
       "No property found for name m_iTeamNum (Class: CClass2, FieldPath: 0)"},
      {"m_arr.0001", EntityError::Kind::PropertyNotFound,
       "No property found for name m_arr.0001 (Class: CClass2, FieldPath: 4/1)"},
      {"m_pInner.x", EntityError::Kind::PropertyNotFound,
       "No property found for name m_pInner.x (Class: CClass2, FieldPath: 3/0)"},
      {"m_iHealth", EntityError::Kind::FieldPathNotFound, "No field path for given name m_iHealth"},
      {"m_iTeamNum.x", EntityError::Kind::FieldPathNotFound, "No field path for given name m_iTeamNum.x"},
  };
  for (const auto& m : misses) {
    auto v = ent.get_property_by_name(m.name);
    ASSERT_FALSE(v.has_value()) << m.name;
    EXPECT_EQ(v.error().kind, m.kind) << m.name;
    EXPECT_EQ(v.error().text(), m.text) << m.name;
  }
}

TEST(Entities, FaultsOfEntityDataEndTheRun) {
  struct Case {
    const char* name;
    std::function<void(Demo&)> build;
    ParserError::Kind kind;
    std::string text;
  };
  // Each case builds a fresh demo and expects the run to fail with the given error kind and text.
  const Case cases[] = {
      {"index 8192",
       [](Demo& d) {
         EntityDataWriter e(11);
         // 8192 is one past the last slot.
         e.leave(8192);
         d.entities(e);
       },
       ParserError::Kind::EntityError, "No entities found at index 8192"},
      {"index past 32 bits of steps",
       [](Demo& d) {
         BitWriter w;
         // A single index step of 2^32 - 1 with an entry count of 1 lands on index 4294967295,
         // which is reported as not found.
         w.ubit_var(0xFFFFFFFFu).bits(1, 2);
         d.message(55, ProtoWriter().int32(2, 1).bytes(7, w.finish()).str());
       },
       ParserError::Kind::EntityError, "No entities found at index 4294967295"},
      {"class id beyond the list",
       [](Demo& d) {
         EntityDataWriter e(11);
         // The class list holds ids 0 to 3 only.
         e.create(1, 4);
         d.entities(e);
       },
       ParserError::Kind::ClassNotFound, "Class not found for the given id 4"},
      {"field beyond the class",
       [](Demo& d) {
         EntityDataWriter e(11);
         e.create(1, 2);
         // Field 9 is beyond the six fields the seed classes have.
         write_paths(e.bits(), {{9}});
         d.entities(e);
       },
       ParserError::Kind::MalformedEntityData, "Malformed entity data for class CClass2"},
      {"update of a never created slot",
       [](Demo& d) {
         EntityDataWriter e(11);
         // The never-created slot has the default class, whose empty name leaves the error text
         // ending in "class ".
         e.update(1);
         write_paths(e.bits(), {{0}});
         d.entities(e);
       },
       ParserError::Kind::MalformedEntityData, "Malformed entity data for class "},
      {"vector element beyond 16384",
       [](Demo& d) {
         EntityDataWriter e(11);
         e.create(1, 2);
         // 20000 is above the 16384 limit on vector elements.
         write_paths(e.bits(), {{4, 20000}});
         d.entities(e);
       },
       ParserError::Kind::MalformedEntityData, "Malformed entity data for class CClass2"},
      {"data cut before its end operation",
       [](Demo& d) {
         EntityDataWriter e(11);
         // No paths follow the create, so the data runs out before its end operation.
         e.create(1, 2);
         d.entities(e);
       },
       ParserError::Kind::MalformedEntityData, "Malformed entity data for class CClass2"},
      {"malformed baseline",
       [](Demo& d) {
         // Three zero bytes become class 3's baseline; they fail only when a create of class 3
         // decodes them, and the fault names that class.
         d.baseline_update({{1, "3", {}, std::string(3, '\0')}});
         EntityDataWriter e(11);
         e.create(1, 3);
         write_paths(e.bits(), {});
         d.entities(e);
       },
       ParserError::Kind::MalformedEntityData, "Malformed entity data for class CClass3"},
  };
  for (const auto& c : cases) {
    Demo d;
    c.build(d);
    Outcome r = run(d.finish(), {std::make_shared<Recorder>(kEntities)});
    ASSERT_FALSE(r.result.has_value()) << c.name;
    EXPECT_EQ(r.result.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.result.error().text(), c.text) << c.name;
  }
}

// Observers hear each event in the order they were added: the first fails at the second create,
// when the second has heard only one event, and the packet stops before entity 3 is made.
TEST(Entities, ObserverFailureStopsThePacket) {
  Demo d;
  EntityDataWriter e(11);
  for (uint32_t i = 1; i <= 3; ++i) {
    e.create(i, 1);
    write_paths(e.bits(), {});
  }
  d.entities(e);
  auto first = std::make_shared<Recorder>(kEntities, "created 2 CClass1 no team");
  auto second = std::make_shared<Recorder>(kEntities);
  Outcome r = run(d.finish(), {first, second});
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error().kind(), ParserError::Kind::ObserverError);
  EXPECT_EQ(r.result.error().text(), "enough");
  EXPECT_EQ(first->log.size(), 2u);
  EXPECT_EQ(second->log.size(), 1u);
  EXPECT_EQ(r.parser->context().entities.slots[3].index, -1);
}

}  // namespace
}  // namespace demo_parser
