/*
 * Implements the two fuzz entry points. parse_demo wraps the input bytes in an in-memory source,
 * builds a parser from it, attaches an observer that subscribes to every interest and reads each
 * view and value it is handed, then runs the parser to the end. decode_message lets the first byte
 * pick one of sixteen wire message types and decodes the remaining bytes as that type. Errors from
 * either path have their text read and are then dropped, so only crashes and sanitizer reports
 * count as findings.
 */
#include "entry_points.hpp"

#include <memory>
#include <span>
#include <string>

#include "demo_parser/parser/parser.hpp"

namespace demo_parser::fuzz {
namespace {

// Looks at everything it is handed, so that a bad view or value shows up under the sanitizers.
class Everything : public Observer {
 public:
  // Complementing zero sets every bit, so this observer asks for every kind of callback the parser
  // can make.
  Interests interests() override { return ~Interests{0}; }
  ObserverResult on_demo_command(const Context&, common::EDemoCommands, Bytes b) override { return touch(b); }
  ObserverResult on_net_message(const Context&, uint32_t, Bytes b) override { return touch(b); }
  ObserverResult on_svc_message(const Context&, uint32_t, Bytes b) override { return touch(b); }
  ObserverResult on_base_user_message(const Context&, uint32_t, Bytes b) override { return touch(b); }
  ObserverResult on_base_game_event(const Context&, uint32_t, Bytes b) override { return touch(b); }
  ObserverResult on_cs2_user_message(const Context&, uint32_t, Bytes b) override { return touch(b); }
  ObserverResult on_cs2_game_event(const Context&, uint32_t, Bytes b) override { return touch(b); }
  // The event's definition is looked up by id in the context, and each key it lists is read back
  // by name; keys the event lacks are skipped.
  ObserverResult on_game_event(const Context& c, const event::GameEvent& e) override {
    sum_ += e.name().size();
    if (const auto* def = c.game_events.find(e.event_id())) {
      for (const auto& key : def->keys) {
        auto v = e.get_value(key->name);
        if (!v) continue;
        sum_ += (*v)->debug_text().size();
        (void)(*v)->to_i32();
        (void)(*v)->to_f32();
      }
    }
    return {};
  }
  // The fixed names include nested and indexed paths; a failed lookup still has its error text
  // read, so error paths are exercised too.
  ObserverResult on_entity(const Context&, entity::EntityEvent e, const entity::Entity& ent) override {
    sum_ += static_cast<uint64_t>(e) + static_cast<uint64_t>(ent.index) + ent.serial;
    for (const char* name : {"m_iTeamNum", "m_vecOrigin", "m_iszName", "m_pInner.x", "m_pInner.y", "m_arr.0001",
                             "m_flSimulationTime"}) {
      auto v = ent.get_property_by_name(name);
      if (!v) {
        sum_ += v.error().text().size();
        continue;
      }
      sum_ += (*v)->debug_text().size();
      if (auto n = (*v)->to_u64()) sum_ += *n;
      if (auto t = (*v)->to_string()) sum_ += t->size();
    }
    return {};
  }
  // For each changed row index, every row of the table is scanned for a matching index that holds
  // a value.
  ObserverResult on_string_table(const Context&, const string_table::StringTable& t,
                                 std::span<const int32_t> rows) override {
    for (int32_t r : rows) {
      sum_ += static_cast<uint64_t>(r);
      for (const auto& row : t.rows)
        if (row.index == r && row.value) sum_ += row.value->size();
    }
    return {};
  }

  // The reads feed this running total, so they stay live values instead of discarded ones.
  uint64_t sum_ = 0;

 private:
  // The ends and the middle of a view: enough for the sanitizer to see a view that runs past its buffer or into a
  // freed one, without reading megabytes of a cut command's zero tail on every input.
  ObserverResult touch(Bytes b) {
    // An empty view has no front or back to read, so it returns before indexing.
    if (b.empty()) return {};
    // A view of 5 bytes reads offsets 0, 2 and 4.
    sum_ += b.front() + b[b.size() / 2] + b.back();
    return {};
  }
};

template <class M>
int decode_as(std::span<const uint8_t> b) {
  // The decode result is only inspected, never kept; this returns 0 on success and failure alike.
  auto m = M::decode(b);
  if (!m) (void)m.error().text();
  return 0;
}

}  // namespace

int parse_demo(const uint8_t* data, size_t size) {
  auto parser = Parser::from_reader(std::make_unique<stream::MemorySource>(std::span(data, size)));
  // A parser that cannot be built from the input ends the run for that input.
  if (!parser) {
    (void)parser.error().text();
    return 0;
  }
  auto observer = (*parser)->add_observer(std::make_shared<Everything>());
  auto r = (*parser)->run_to_end();
  if (!r) (void)r.error().text();
  return 0;
}

int decode_message(const uint8_t* data, size_t size) {
  // An empty input has no byte to pick a type with.
  if (size == 0) return 0;
  // A single-byte input leaves an empty span to decode.
  const std::span<const uint8_t> b(data + 1, size - 1);
  // A first byte of 17 gives 17 % 16 = 1, which decodes CDemoFileInfo; any byte whose remainder is
  // 15 takes the default case.
  switch (data[0] % 16) {
    case 0: return decode_as<common::CDemoFileHeader>(b);
    case 1: return decode_as<common::CDemoFileInfo>(b);
    case 2: return decode_as<common::CDemoPacket>(b);
    case 3: return decode_as<common::CDemoFullPacket>(b);
    case 4: return decode_as<common::CDemoSendTables>(b);
    case 5: return decode_as<common::CDemoClassInfo>(b);
    case 6: return decode_as<common::CDemoStringTables>(b);
    case 7: return decode_as<common::CSvcMsgServerInfo>(b);
    case 8: return decode_as<common::CSvcMsgCreateStringTable>(b);
    case 9: return decode_as<common::CSvcMsgUpdateStringTable>(b);
    case 10: return decode_as<common::CSvcMsgPacketEntities>(b);
    case 11: return decode_as<common::CSvcMsgGameEventList>(b);
    case 12: return decode_as<common::CSvcMsgGameEvent>(b);
    case 13: return decode_as<common::CSvcMsgFlattenedSerializer>(b);
    case 14: return decode_as<common::CNetMsgTick>(b);
    default: return decode_as<common::CSvcMsgGameSessionConfiguration>(b);
  }
}

}  // namespace demo_parser::fuzz
