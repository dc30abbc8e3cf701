// Entity decoding throughput over a large generated demo shaped like a real match: ten player pawns of a few hundred
// properties each, moving every tick at 64 ticks per second, their controllers, weapons, teams and the game rules,
// plus the other traffic of a packet (network ticks, user messages, sounds) and game events.
//
// Runs with full entity decoding (the interests a demo analysis uses: entities and their events, game events,
// ticks) and, over the same file, the stream-only run with entity parsing off. Also counts heap allocations (a
// replacement of the global allocation functions in this binary) per entity update.
//
// DEMO_PARSER_BENCH_MB sets the demo size (default 300). For a callgrind count: DEMO_PARSER_BENCH_MB=20
//   valgrind --tool=callgrind bench_demo_parser_entities --benchmark_filter=Entities --benchmark_min_time=0
#include <benchmark/benchmark.h>
#include <snappy.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "demo_parser/parser/parser.hpp"
#include "support/demo_writer/demo_writer.hpp"

namespace {
// Counts every call of the replaced operator new in this binary. run reads it before and after
// run_to_end.
uint64_t g_allocations = 0;
}

// A request for zero bytes asks malloc for one, so it still gets a block. A failed malloc throws
// std::bad_alloc, as the standard operator new does.
void* operator new(size_t n) {
  ++g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The array form forwards to the counted scalar form, so it is counted too. Every delete form
// frees what malloc returned.
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace demo_writer;

// How a field's values are written; matches the type and encoding the send tables give it.
enum class Value { Bool, U32, I32, U8, U16, U64, QFloat, F32, SimTime, Coord, VecCoord, VecQ, QAnglePrecise, Text };

// A send-table field together with the way write_value fills its values.
struct FieldDef {
  SendField field;
  Value value;
};

// The positional arguments fill the SendField's bits, low and high bounds and flags, with enc
// passed last. The two members before enc stay empty.
FieldDef field_def(const std::string& type, const std::string& name, Value v, int32_t bits = 0, float lo = 0, float hi = 0,
          int32_t flags = 0, std::optional<std::string> enc = std::nullopt) {
  return {SendField{type, name, bits, lo, hi, flags, std::nullopt, std::nullopt, std::move(enc)}, v};
}

// A class's serializer: its top-level fields in index order and, for each pointer field, the
// serializer and fields it points to.
struct ClassShape {
  std::string name;
  std::vector<FieldDef> fields;  // top-level; pointer tables below
  struct Table {
    size_t at;  // field index of the pointer
    std::string serializer;
    std::vector<FieldDef> fields;
  };
  std::vector<Table> tables;
};

// A run of assorted properties, as the bulk of a game class is.
std::vector<FieldDef> assorted(const std::string& prefix, int n, std::mt19937& rng) {
  // Each property type is drawn from the shared generator, so the mix depends on how many draws
  // came before. The call order in make_world fixes it for a given seed.
  std::vector<FieldDef> out;
  for (int i = 0; i < n; ++i) {
    const std::string name = prefix + std::to_string(i);
    // Ten cases of equal chance. The default covers 8 and 9, so the 8-bit float in -1 to 1 comes
    // up twice as often as each other type.
    switch (rng() % 10) {
      case 0: out.push_back(field_def("bool", name, Value::Bool)); break;
      case 1: out.push_back(field_def("uint32", name, Value::U32)); break;
      case 2: out.push_back(field_def("int32", name, Value::I32)); break;
      case 3: out.push_back(field_def("uint8", name, Value::U8)); break;
      case 4: out.push_back(field_def("uint16", name, Value::U16)); break;
      case 5: out.push_back(field_def("CHandle< CBaseEntity >", name, Value::U32)); break;
      case 6: out.push_back(field_def("float32", name, Value::QFloat, 10, 0.0f, 1024.0f)); break;
      case 7: out.push_back(field_def("float32", name, Value::F32, 32)); break;
      case 8: out.push_back(field_def("GameTime_t", name, Value::F32, 32)); break;
      default: out.push_back(field_def("float32", name, Value::QFloat, 8, -1.0f, 1.0f, 0)); break;
    }
  }
  return out;
}

struct World {
  std::vector<ClassShape> classes;  // class id = position
  std::string send_tables;
};

// Class ids, which are also positions in World::classes, in the order make_world pushes the
// classes.
constexpr size_t kPawn = 0, kController = 1, kWeapon = 2, kTeam = 3, kRules = 4;

World make_world(std::mt19937& rng) {
  World w;
  ClassShape pawn{"CCSPlayerPawn", {}, {}};
  // The fourteen named fields take indices 0 to 13. The body component at 0 and the two services
  // at 12 and 13 are the pointers that the tables below refer to.
  pawn.fields = {
      field_def("CBodyComponent", "m_CBodyComponent", Value::Bool),
      field_def("QAngle", "m_angEyeAngles", Value::QAnglePrecise, 20, 0, 0, 0, "qangle_precise"),
      field_def("Vector", "m_vecVelocity", Value::VecQ, 18, -4096.0f, 4096.0f),
      field_def("float32", "m_flSimulationTime", Value::SimTime),
      field_def("uint32", "m_nTickBase", Value::U32),
      field_def("int32", "m_iHealth", Value::I32),
      field_def("int32", "m_ArmorValue", Value::I32),
      field_def("uint8", "m_lifeState", Value::U8),
      field_def("uint8", "m_iTeamNum", Value::U8),
      field_def("uint32", "m_fFlags", Value::U32),
      field_def("float32", "m_flVelocityModifier", Value::QFloat, 8, 0.0f, 1.0f),
      field_def("CUtlSymbolLarge", "m_szLastPlaceName", Value::Text),
      field_def("CCSPlayer_WeaponServices*", "m_pWeaponServices", Value::Bool),
      field_def("CCSPlayer_MovementServices*", "m_pMovementServices", Value::Bool),
  };
  // Pose properties take indices 14 to 73 and the other pawn properties 74 to 253. pawn_tick picks
  // from these ranges.
  for (auto& s : assorted("m_flPoseParameter", 60, rng)) pawn.fields.push_back(s);
  for (auto& s : assorted("m_nPawnProperty", 180, rng)) pawn.fields.push_back(s);
  // The cells are at 0 to 2, the position at 3 to 5 and the model handle at 6. The 40 animation
  // parameters follow at 7 to 46.
  std::vector<FieldDef> body = {
      field_def("uint16", "m_cellX", Value::U16), field_def("uint16", "m_cellY", Value::U16),
      field_def("uint16", "m_cellZ", Value::U16),
      field_def("CNetworkedQuantizedFloat", "m_vecX", Value::QFloat, 15, 0.0f, 128.0f),
      field_def("CNetworkedQuantizedFloat", "m_vecY", Value::QFloat, 15, 0.0f, 128.0f),
      field_def("CNetworkedQuantizedFloat", "m_vecZ", Value::QFloat, 15, 0.0f, 128.0f),
      field_def("CStrongHandle", "m_hModel", Value::U64),
  };
  for (auto& s : assorted("m_animGraphParam", 40, rng)) body.push_back(s);
  // Each table's at is the index of the field that points to it: 0, 12 and 13.
  pawn.tables.push_back({0, "CBodyComponentBaseAnimGraph", body});
  pawn.tables.push_back({12, "CCSPlayer_WeaponServices", assorted("m_weaponService", 12, rng)});
  std::vector<FieldDef> movement = assorted("m_flMovement", 30, rng);
  pawn.tables.push_back({13, "CCSPlayer_MovementServices", movement});
  w.classes.push_back(pawn);

  // Controller fields 0 to 4, then 100 assorted at 5 to 104, the range the tick updates pick from.
  ClassShape controller{"CCSPlayerController", {field_def("char[128]", "m_iszPlayerName", Value::Text),
                                                field_def("uint64", "m_steamID", Value::U64),
                                                field_def("uint8", "m_iTeamNum", Value::U8),
                                                field_def("uint32", "m_iPing", Value::U32),
                                                field_def("CHandle< CCSPlayerPawn >", "m_hPlayerPawn", Value::U32)},
                        {}};
  for (auto& s : assorted("m_nControllerProperty", 100, rng)) controller.fields.push_back(s);
  w.classes.push_back(controller);
  // The clip is at 0, the owner at 1 and the origin at 2 with the coord encoding. 80 assorted
  // follow at 3 to 82.
  ClassShape weapon{"CWeaponAK47", {field_def("int32", "m_iClip1", Value::I32), field_def("uint32", "m_hOwnerEntity", Value::U32),
                                    field_def("Vector", "m_vecOrigin", Value::VecCoord, 0, 0, 0, 0, "coord")},
                    {}};
  for (auto& s : assorted("m_nWeaponProperty", 80, rng)) weapon.fields.push_back(s);
  w.classes.push_back(weapon);
  ClassShape team{"CCSTeam", {field_def("int32", "m_iScore", Value::I32), field_def("char[129]", "m_szTeamname", Value::Text)},
                  {}};
  for (auto& s : assorted("m_nTeamProperty", 20, rng)) team.fields.push_back(s);
  w.classes.push_back(team);
  // Warmup is at 0 and round start time at 1. 200 assorted follow at 2 to 201.
  ClassShape rules{"CCSGameRulesProxy", {field_def("bool", "m_bWarmupPeriod", Value::Bool),
                                         field_def("GameTime_t", "m_fRoundStartTime", Value::F32, 32)},
                   {}};
  for (auto& s : assorted("m_nRulesProperty", 200, rng)) rules.fields.push_back(s);
  w.classes.push_back(rules);

  SendTablesWriter st;
  // The pointer tables' serializers are written first. Then each class's serializer is written,
  // with its pointer fields naming theirs.
  for (const ClassShape& c : w.classes) {
    for (const auto& t : c.tables) {
      std::vector<int32_t> idx;
      for (const auto& s : t.fields) idx.push_back(st.field(s.field));
      st.serializer(t.serializer, idx);
    }
  }
  for (const ClassShape& c : w.classes) {
    std::vector<int32_t> idx;
    for (size_t i = 0; i < c.fields.size(); ++i) {
      // A copy, so World keeps the field without the serializer name. The name is set only on a
      // field whose index is some table's at.
      SendField f = c.fields[i].field;
      for (const auto& t : c.tables)
        if (t.at == i) f.serializer = t.serializer;
      idx.push_back(st.field(f));
    }
    st.serializer(c.name, idx);
  }
  w.send_tables = st.payload();
  return w;
}

// One random draw per call, plus more for the vector and angle cases, so the order of calls fixes
// every value for a seed. QFloat and VecQ write the low bit_count bits of a raw draw.
void write_value(BitWriter& b, const FieldDef& s, std::mt19937& rng) {
  const uint32_t r = rng();
  switch (s.value) {
    case Value::Bool: b.boolean(r & 1); break;
    case Value::U32: b.var_u32(r % 5000); break;
    case Value::I32: b.var_i32(static_cast<int32_t>(r % 200) - 100); break;
    case Value::U8: b.var_u32(r % 256); break;
    case Value::U16: b.var_u32(r % 65536); break;
    case Value::U64: b.var_u64(76561197960265728ull + r); break;
    case Value::QFloat: b.bits(r, static_cast<uint32_t>(s.field.bit_count)); break;
    case Value::F32: b.f32(static_cast<float>(r % 100000) / 8.0f); break;
    case Value::SimTime: b.var_u32(r % 200000); break;
    case Value::Coord: b.coord(static_cast<float>(r % 4000) - 2000.0f); break;
    case Value::VecCoord:
      for (int k = 0; k < 3; ++k) b.coord(static_cast<float>(rng() % 4000) - 2000.0f);
      break;
    case Value::VecQ:
      for (int k = 0; k < 3; ++k) b.bits(rng(), static_cast<uint32_t>(s.field.bit_count));
      break;
    case Value::QAnglePrecise:
      // Three set bits, then three 20-bit values, the last one zero.
      b.bits(0b111, 3).bits(r, 20).bits(rng(), 20).bits(0, 20);
      break;
    case Value::Text: b.cstring("Player " + std::to_string(r % 100)); break;
  }
}

// Field data: the given paths (ascending) and a value for each.
void write_changes(BitWriter& b, const ClassShape& c, const std::vector<Path>& paths, std::mt19937& rng) {
  // All paths are written first, then one value per path in the same order.
  write_paths(b, paths);
  for (const Path& p : paths) {
    // A one-element path is a top-level field. A two-element path is field p[1] of the table whose
    // at is p[0]. For the pawn, {13, 4} is the fifth movement field.
    const FieldDef* s = &c.fields[p[0]];
    if (p.size() == 2)
      for (const auto& t : c.tables)
        if (t.at == p[0]) s = &t.fields[p[1]];
    write_value(b, *s, rng);
  }
}

// Every top-level field, and right after each pointer field every field of its table. For the pawn
// this gives {0}, {0,0} to {0,46}, {1} and so on, in ascending order.
std::vector<Path> everything(const ClassShape& c) {
  std::vector<Path> out;
  for (uint16_t i = 0; i < c.fields.size(); ++i) {
    out.push_back({i});
    for (const auto& t : c.tables)
      if (t.at == i)
        for (uint16_t k = 0; k < t.fields.size(); ++k) out.push_back({i, k});
  }
  return out;
}

// Entity slots: pawns 1-10, controllers 11-20, weapons 21-50, teams 51-52, rules 53.
struct Slots {
  // Only the first slot of each range is stored. The counts are in the make calls in demo.
  static constexpr uint32_t kPawns = 1, kControllers = 11, kWeapons = 21, kTeams = 51, kRules = 53;
};

std::string pawn_tick(const ClassShape& pawn, std::mt19937& rng, BitWriter& b) {
  // Body position x, y and z, then eye angles, velocity, simulation time and tick base.
  std::vector<Path> paths = {{0, 3}, {0, 4}, {0, 5}, {1}, {2}, {3}, {4}};
  // One tick in eight also changes one cell coordinate (body fields 0 to 2), put in front of the
  // position paths.
  if (rng() % 8 == 0) paths.insert(paths.begin(), Path{0, static_cast<uint16_t>(rng() % 3)});
  // Animation and pose properties change every tick; a few others now and then.
  std::vector<uint16_t> pick;
  for (uint16_t i = 14; i < 14 + 60; ++i)
    if (rng() % 2) pick.push_back(i);
  // Two of the other properties, from 74 to 253. The two may be equal, and unique removes the copy
  // after the sort.
  for (int k = 0; k < 2; ++k) pick.push_back(static_cast<uint16_t>(74 + rng() % 180));
  std::sort(pick.begin(), pick.end());
  pick.erase(std::unique(pick.begin(), pick.end()), pick.end());
  std::vector<Path> body_anim;
  for (uint16_t k = 7; k < 47; ++k)
    if (rng() % 4 == 0) body_anim.push_back({0, k});
  // The body animation paths {0, 7} to {0, 46} go right after the last body path. That is position
  // 3 after the three position paths, or 4 when a cell path was put in front.
  paths.insert(paths.begin() + (paths[0].size() == 2 && paths[0][1] < 3 ? 4 : 3), body_anim.begin(), body_anim.end());
  for (uint16_t i : pick) paths.push_back({i});
  if (rng() % 4 == 0) paths.push_back({13, static_cast<uint16_t>(rng() % 30)});
  write_changes(b, pawn, paths, rng);
  return {};
}

struct BenchDemo {
  std::string path;
  uint64_t bytes = 0;
  uint64_t ticks = 0;
  uint64_t entity_updates = 0;
};

const BenchDemo& demo() {
  static const BenchDemo d = [] {
    BenchDemo out;
    const char* mb_env = std::getenv("DEMO_PARSER_BENCH_MB");
    // The size in MiB, 300 by default. Ticks are written until the file reaches it.
    const uint64_t target = (mb_env ? std::strtoull(mb_env, nullptr, 10) : 300) << 20;
    std::mt19937 rng(4242);
    // Built first from the seed, so the class shapes are the same on every run.
    const World world = make_world(rng);

    DemoWriter w;
    w.command(1, 0, ProtoWriter().bytes(1, "PBDEMS2").bytes(5, "de_bench").str());
    w.command(4, 0, world.send_tables);
    std::vector<std::pair<int32_t, std::string>> ci;
    for (size_t i = 0; i < world.classes.size(); ++i) ci.emplace_back(static_cast<int32_t>(i), world.classes[i].name);
    // Class ids equal positions in world.classes, matching the kPawn to kRules constants.
    w.command(5, 0, msg::class_info(ci));
    PacketWriter signon;
    signon.message(40, msg::server_info(1024));
    // Instance baselines: every property of every class.
    std::vector<Entry> baselines;
    // One baseline per class, keyed by its class id as text, with every path of the class written.
    for (size_t i = 0; i < world.classes.size(); ++i) {
      BitWriter b;
      write_changes(b, world.classes[i], everything(world.classes[i]), rng);
      baselines.push_back({1, std::to_string(i), {}, b.finish()});
    }
    const TableShape shape{false, 0, 0, true};
    signon.message(44, msg::create_string_table("instancebaseline", static_cast<int32_t>(baselines.size()),
                                                entries(baselines, shape), shape));
    // player_hurt is declared with only userid, attacker and dmg, the three values the shape
    // events below carry.
    signon.message(205, msg::game_event_list({{24, {"player_hurt", {{3, "userid"}, {3, "attacker"}, {2, "dmg"}}}}}));
    // The first full update: every entity created with all its properties.
    EntityDataWriter create(11);
    // Creates count entities from slot first, each of class klass, with every property written.
    const auto make = [&](uint32_t first, uint32_t count, size_t klass) {
      for (uint32_t e = first; e < first + count; ++e) {
        create.create(e, static_cast<uint32_t>(klass), e);
        write_changes(create.bits(), world.classes[klass], everything(world.classes[klass]), rng);
      }
    };
    // 10 pawns, 10 controllers, 30 weapons, 2 teams and 1 rules entity make 53 creations, the
    // start value of entity_updates below.
    make(Slots::kPawns, 10, kPawn);
    make(Slots::kControllers, 10, kController);
    make(Slots::kWeapons, 30, kWeapon);
    make(Slots::kTeams, 2, kTeam);
    make(Slots::kRules, 1, kRules);
    signon.message(55, create.message());
    w.packet(0, signon, 8);
    w.command(3, 0, "");

    // A few hundred distinct tick packets, compressed once, repeated with their ticks.
    std::vector<std::string> payloads;
    std::vector<uint64_t> updates_in;
    // 256 shapes are built, and a tick uses shape tick mod 256.
    for (int shape_i = 0; shape_i < 256; ++shape_i) {
      EntityDataWriter e(11);
      for (uint32_t p = 0; p < 10; ++p) {
        e.update(Slots::kPawns + p);
        pawn_tick(world.classes[kPawn], rng, e.bits());
      }
      // Every eighth shape also updates all ten controllers: the ping (field 3) and one of fields
      // 5 to 104.
      if (shape_i % 8 == 0)
        for (uint32_t c = 0; c < 10; ++c) {
          e.update(Slots::kControllers + c);
          write_changes(e.bits(), world.classes[kController], {{3}, {static_cast<uint16_t>(5 + rng() % 100)}}, rng);
        }
      for (uint32_t k = 0; k < 3; ++k) {
        // Three weapons per shape, stepping through all 30 slots every ten shapes. Shape 0 updates
        // 21, 22 and 23, and shape 9 updates 48, 49 and 50.
        e.update(Slots::kWeapons + static_cast<uint32_t>(shape_i * 3 + k) % 30);
        write_changes(e.bits(), world.classes[kWeapon], {{0}, {2}, {static_cast<uint16_t>(3 + rng() % 80)}}, rng);
      }
      e.update(Slots::kRules);
      // Updates the round start time and one of fields 2 to 201.
      write_changes(e.bits(), world.classes[kRules], {{1}, {static_cast<uint16_t>(2 + rng() % 200)}}, rng);

      PacketWriter p;
      p.message(4, ProtoWriter().int32(1, shape_i).int32(4, 1200).str());
      p.message(55, e.message());
      // Sounds, user messages and voice: bytes nobody here decodes.
      std::string noise(200 + rng() % 300, '\0');
      // About one byte in seven is zero, and the rest are random.
      for (auto& ch : noise) ch = static_cast<char>(rng() % 7 ? rng() : 0);
      p.message(301, noise);
      p.message(118, noise.substr(0, 60));
      // Every 16th shape carries one player_hurt with a dmg of 27.
      if (shape_i % 16 == 0)
        p.message(207, msg::game_event(24, {{3, "", 0, 3}, {3, "", 0, 7}, {2, "", 27.0f}}));
      const std::string payload = ProtoWriter().bytes(3, p.data()).str();
      std::string block;
      snappy::Compress(payload.data(), payload.size(), &block);
      payloads.push_back(block);
      // A shape's update count is the number of entries it wrote: 14 (10 pawns, 3 weapons, rules),
      // or 24 on shapes that also update the controllers.
      updates_in.push_back(static_cast<uint64_t>(e.entries()));
    }

    const std::string path = "/tmp/demo_parser_bench_entities_" + std::to_string(getpid()) + ".dem";
    std::ofstream file(path, std::ios::binary);
    const std::string head = w.finish().substr(0, w.size());
    file << head;
    uint64_t written = head.size();
    // Starts with the 53 creations of the first full update, and each tick adds its shape's
    // entries.
    out.entity_updates = 53;
    for (int32_t tick = 1; written < target; ++tick) {
      const size_t s = static_cast<size_t>(tick) % payloads.size();
      ProtoWriter frame;
      frame.raw_varint(7 | 0x40).raw_varint(static_cast<uint32_t>(tick)).raw_varint(payloads[s].size());
      file << frame.str() << payloads[s];
      written += frame.size() + payloads[s].size();
      out.entity_updates += updates_in[s];
      ++out.ticks;
    }
    ProtoWriter info_cmd;
    // The file info carries the tick count, and its command is stamped with that tick.
    const std::string info = ProtoWriter().int32(2, static_cast<int32_t>(out.ticks)).str();
    info_cmd.raw_varint(2).raw_varint(static_cast<uint32_t>(out.ticks)).raw_varint(info.size()).raw(info);
    file << info_cmd.str();
    // The header offset points at the file info command, clamped to 32 bits as in the stream
    // benchmark.
    file.seekp(8);
    const uint32_t offset = static_cast<uint32_t>(std::min<uint64_t>(written, UINT32_MAX));
    const char le[4] = {static_cast<char>(offset), static_cast<char>(offset >> 8), static_cast<char>(offset >> 16),
                        static_cast<char>(offset >> 24)};
    file.write(le, 4);
    file.close();
    out.path = path;
    out.bytes = written + info_cmd.size();
    return out;
  }();
  // Registered once `d` is complete, so the handler runs before `d` is destroyed and still finds its path.
  static const bool removed_at_exit = std::atexit([] { std::remove(demo().path.c_str()); }) == 0;
  (void)removed_at_exit;
  return d;
}

// What a match analysis asks for: entities and their events, game events, ticks. It reads a few properties of the
// players on each of their updates.
class Analysis : public demo_parser::Observer {
 public:
  // With entities set to false this gives the stream-only run over the same file.
  explicit Analysis(bool entities) : entities_(entities) {}
  demo_parser::Interests interests() override {
    using demo_parser::Interest;
    demo_parser::Interests i = Interest::BASE_GAME_EVENTS | Interest::TICK_START | Interest::TICK_END |
                               Interest::STOP;
    // Only with entities on does it ask for entity parsing and entity events.
    if (entities_) i |= Interest::PARSE_ENTITIES | Interest::ENTITY_EVENTS;
    return i;
  }
  demo_parser::ObserverResult on_entity(const demo_parser::Context&, demo_parser::entity::EntityEvent,
                                        const demo_parser::entity::Entity& e) override {
    // Counts every entity event, creations included. run checks the count against entity_updates.
    ++updates;
    if (e.klass->name == "CCSPlayerPawn") {
      // Reads properties by name and converts their values. A missing or failed value adds
      // nothing.
      if (auto h = e.get_property_by_name("m_iHealth")) health += (*h)->to_u32().value_or(0);
      if (auto x = e.get_property_by_name("m_CBodyComponent.m_vecX")) sum += (*x)->to_u32().value_or(0);
    } else if (e.klass->name == "CCSPlayerController") {
      if (auto t = e.get_property_by_name("m_iTeamNum")) sum += (*t)->to_u8().value_or(0);
      if (auto s = e.get_property_by_name("m_steamID")) sum += (*s)->to_u64().value_or(0);
    }
    return {};
  }
  demo_parser::ObserverResult on_game_event(const demo_parser::Context&,
                                            const demo_parser::event::GameEvent& e) override {
    if (auto v = e.get_value("dmg")) damage += (*v)->to_f32().value_or(0.0f);
    return {};
  }
  uint64_t updates = 0;
  uint64_t health = 0;
  uint64_t sum = 0;
  double damage = 0;

 private:
  bool entities_;
};

// Shared by both benchmarks, which differ only in entities.
void run(benchmark::State& state, bool entities) {
  const BenchDemo& d = demo();
  uint64_t allocations = 0;
  for (auto _ : state) {
    auto source = demo_parser::stream::FileSource::open(d.path);
    auto parser = demo_parser::Parser::from_reader(std::move(*source));
    if (!parser) {
      state.SkipWithError(parser.error().text().c_str());
      return;
    }
    auto analysis = (*parser)->add_observer(std::make_shared<Analysis>(entities));
    // Only allocations made during run_to_end are counted, and only the last iteration's count is
    // kept.
    const uint64_t before = g_allocations;
    auto r = (*parser)->run_to_end();
    allocations = g_allocations - before;
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    // The update count is checked only with entities on, since only then are entity events asked
    // for.
    if (entities && analysis->updates != d.entity_updates) {
      state.SkipWithError(("wrong update count " + std::to_string(analysis->updates)).c_str());
      return;
    }
    benchmark::DoNotOptimize(analysis->sum);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["MB/s"] = benchmark::Counter(n * static_cast<double>(d.bytes) / 1e6, benchmark::Counter::kIsRate);
  state.counters["ticks/s"] = benchmark::Counter(n * static_cast<double>(d.ticks), benchmark::Counter::kIsRate);
  state.counters["updates/s"] =
      benchmark::Counter(n * static_cast<double>(d.entity_updates), benchmark::Counter::kIsRate);
  // Divided by entity_updates in both runs, so the two figures share the same base.
  state.counters["allocs/update"] = static_cast<double>(allocations) / static_cast<double>(d.entity_updates);
  state.counters["MB"] = static_cast<double>(d.bytes) / 1e6;
}

void BM_ParseEntities(benchmark::State& state) { run(state, true); }
void BM_ParseStreamOnly(benchmark::State& state) { run(state, false); }

// Without UseRealTime, the reported time is the benchmark thread's CPU time.
BENCHMARK(BM_ParseEntities)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_ParseStreamOnly)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
