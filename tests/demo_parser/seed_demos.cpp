/*
 * Builds the byte strings of the parser's seed demos from the demo_writer builders. parser_seeds
 * returns three whole demos. The first is a match: header, send tables and class info, then a
 * signon packet with server info, string tables and an event list, then six tick packets, a full
 * packet, a string-table snapshot and a stop. The other two are a demo with huge declared sizes
 * and one that ends inside a command. wire_seeds returns single message bodies, each behind one
 * selector byte. The match's entity data refers to field indices of the serializers from
 * send_tables, which entity_send_tables also returns, so the two must change together.
 */
#include "seed_demos.hpp"

#include "support/demo_writer/demo_writer.hpp"

namespace demo_parser_seeds {

using namespace demo_writer;
namespace command = demo_parser::command;
namespace message = demo_parser::message;

namespace {

// File-header body as tagged protobuf fields; the match demo opens with it and it is also wire
// seed 0.
std::string header() {
  return ProtoWriter().bytes(1, "PBDEMS2").int32(2, 14000).bytes(5, "de_mirage").bytes(14, "csgo").str();
}

// Four entries, each carrying id i, class name CClass<i> and table name DT_<i>, one per serializer
// that send_tables declares.
std::string class_info() {
  ProtoWriter ci;
  for (int i = 0; i < 4; ++i)
    ci.message(1, ProtoWriter().int32(1, i).bytes(2, "CClass" + std::to_string(i)).bytes(3, "DT_" + std::to_string(i)));
  return ci.str();
}

// Passed to finish() as the match demo's trailer and also used as wire seed 1.
std::string file_info() {
  return ProtoWriter()
      .f32(1, 12.5f)
      .int32(2, 800)
      .int32(3, 800)
      .message(4, ProtoWriter().message(5, ProtoWriter().packed(1, {1, 64, 640})))
      .str();
}

// Every class CClass0 to CClass3 has the same fields: 0 m_iTeamNum (int32), 1 m_vecOrigin (Vector, coord), 2 m_iszName
// (char[32]), 3 m_pInner (CInner*: 0 x uint32, 1 y quantized float), 4 m_arr (vector of uint16), 5 m_flSimulationTime.
std::string send_tables() {
  SendTablesWriter w;
  const int32_t x = w.field({"uint32", "x"});
  const int32_t y = w.field({"CNetworkedQuantizedFloat", "y", 10, -100.0f, 100.0f, 4});
  // CInner is declared before the CInner* field names it; a serializer named later in the message
  // is not visible yet.
  w.serializer("CInner", {x, y});
  // The order of f fixes field indices 0 to 5, which the paths in team_and_name and entities use.
  std::vector<int32_t> f = {
      w.field({"int32", "m_iTeamNum"}),
      w.field({"Vector", "m_vecOrigin", 0, 0, 0, 0, {}, {}, "coord"}),
      w.field({"char[32]", "m_iszName"}),
      w.field({"CInner*", "m_pInner", 0, 0, 0, 0, "CInner"}),
      w.field({"CNetworkUtlVectorBase< uint16 >", "m_arr"}),
      w.field({"float32", "m_flSimulationTime"}),
  };
  // All four classes share the same field indices, so any class id gets the same decoding.
  for (int i = 0; i < 4; ++i) w.serializer("CClass" + std::to_string(i), f);
  return w.payload();
}

// Baseline blob setting field 0 (team) and field 2 (name); all paths come first, then the values
// in path order.
std::string team_and_name(int32_t team, const std::string& name) {
  BitWriter w;
  write_paths(w, {{0}, {2}});
  w.var_i32(team).cstring(name);
  return w.finish();
}

// Entity data for tick t: creates at tick 1, moves every tick, a vector that grows, a delete at tick 5.
std::string entities(int32_t t) {
  EntityDataWriter e(11);
  if (t == 1) {
    e.create(1, 1, 77);
    BitWriter& b = e.bits();
    // Values follow the path order: three coords for the origin, true for the pointer field, 9 for
    // x, then raw bits for the quantized y.
    write_paths(b, {{1}, {3}, {3, 0}, {3, 1}});
    b.coord(10.0f).coord(-20.5f).coord(0.0f).boolean(true).var_u32(9).bits(0, 1).bits(700, 10);
    e.create(5, 2, 78);
    // The second entity is created with an empty path list, so it has no changed fields.
    write_paths(e.bits(), {});
  } else {
    e.update(1);
    BitWriter& b = e.bits();
    // Paths set the origin, the length of m_arr, element t-2 and the simulation time. At t = 3 the
    // length is 2, element 1 gets 103 and the time is 192; at t = 2 the length is 1 and element 0
    // gets 102, so the vector grows by one each tick.
    write_paths(b, {{1}, {4}, {4, static_cast<uint16_t>(t - 2)}, {5}});
    b.coord(static_cast<float>(t)).coord(1.0f).coord(2.0f).var_u32(static_cast<uint32_t>(t - 1))
        .var_u32(static_cast<uint32_t>(100 + t)).var_u32(static_cast<uint32_t>(64 * t));
    e.leave(3);
    // At tick 5 entity 5 is removed; at every other later tick, tick 6 included, its field 0 is
    // updated to 3.
    if (t == 5) e.remove(5);
    else e.update(5), write_paths(e.bits(), {{0}}), e.bits().var_i32(3);
  }
  return e.message();
}

}  // namespace

// Same payload the match demo carries, for callers that decode entity data outside a demo.
std::string entity_send_tables() { return send_tables(); }

std::vector<std::pair<std::string, std::string>> parser_seeds() {
  std::vector<std::pair<std::string, std::string>> out;

  {
    DemoWriter w;
    // Commands before the sync tick use tick -1.
    w.command(command::kFileHeader, -1, header())
        .command(command::kSendTables, -1, send_tables())
        .command(command::kClassInfo, -1, class_info());
    PacketWriter signon;
    signon.message(message::kServerInfo, msg::server_info(1024));
    signon.message(message::kCreateStringTable,
                   msg::create_string_table("userinfo", 2,
                                            entries({{1, "alice", {}, "76561198000000001"}, {1, "bob", {}, {}}})));
    // One shape, used both when creating the baseline table and when updating it at each tick, so
    // the entries of both are written the same way.
    const TableShape varint{false, 0, 1, true};
    signon.message(message::kCreateStringTable,
                   msg::create_string_table("instancebaseline", 2,
                                            entries({{1, "1", {}, team_and_name(2, std::string(40, 'b')), true},
                                                     {1, "2", {}, team_and_name(3, "c")}},
                                                    varint),
                                            varint, true));
    // Event ids 1 and 2; the per-tick events use id 1 with three keys whose types match the list.
    signon.message(message::kGameEventList,
                   msg::game_event_list({{1, {"player_death", {{3, "userid"}, {3, "attacker"}, {1, "weapon"}}}},
                                         {2, {"round_end", {{3, "winner"}, {1, "message"}, {2, "time"}}}}}));
    w.packet(-1, signon, command::kSignonPacket);
    w.command(command::kSyncTick, 0, "");
    for (int32_t t = 1; t <= 6; ++t) {
      PacketWriter p;
      p.message(message::kTick, ProtoWriter().int32(1, t).str());
      p.message(message::kGameEvent, msg::game_event(1, {{3, "", 0, t}, {3, "", 0, t + 1}, {1, "ak47"}}));
      p.message(message::kUpdateStringTable, msg::update_string_table(0, 1, entries({{1, {}, {}, "x"}})));
      p.message(message::kUpdateStringTable, msg::update_string_table(1, 1, entries({{2, "3", {}, "d"}}, varint)));
      p.message(301, "cs2").message(450, "ev").message(118, "user");
      p.message(message::kPacketEntities, entities(t));
      // Even ticks pass true as the last argument, so both settings of that flag occur.
      w.packet(t, p, command::kPacket, t % 2 == 0);
    }
    // The same snapshot feeds the full packet at tick 7 and the string-tables command at tick 8.
    ProtoWriter snap;
    snap.message(1, ProtoWriter().bytes(1, "userinfo").message(2, ProtoWriter().bytes(1, "carol").bytes(2, "3")));
    PacketWriter inner;
    inner.message(message::kGameEvent, msg::game_event(2, {{3, "", 0, 2}, {1, "T win"}, {2, "", 95.5f}}));
    w.command(command::kFullPacket, 7,
              ProtoWriter().message(1, snap).message(2, ProtoWriter().bytes(3, inner.data())).str());
    w.command(command::kStringTables, 8, snap.str());
    w.command(command::kStop, 9, "");
    out.emplace_back("match.dem", w.finish(ProtoWriter().raw(file_info())));
  }
  {
    // Declared sizes of 4 GiB everywhere: a command, a snappy block, a packet message, a string table's count.
    DemoWriter w;
    w.command(command::kSyncTick, 0, "");
    PacketWriter p;
    // The table declares 0x7FFFFFFF entries but has a one-byte body.
    p.message(message::kCreateStringTable, msg::create_string_table("big", 0x7FFFFFFF, "\x01"));
    // Declares 0xFFFFFFFF bytes but carries only three.
    p.message_with_size(5, 0xFFFFFFFFu, "abc");
    w.packet(1, p);
    // Written raw so the compressed flag and the declared length 6 go out exactly as given.
    w.raw_command(command::kPacket | command::kCompressed, 2, 6, "\xFF\xFF\xFF\xFF\x0F\x00");
    out.emplace_back("huge_sizes.dem", w.finish());
  }
  {
    DemoWriter w;
    w.command(command::kSyncTick, 0, "");
    ProtoWriter head;
    // A command header declaring 0xFFFFFFFF bytes is appended after finish() and followed only by
    // a short body, so the file ends inside that command.
    head.raw_varint(command::kPacket).raw_varint(1).raw_varint(0xFFFFFFFFu);
    std::string file = w.finish();
    file += head.str() + ProtoWriter().bytes(3, "\x14\x00").str();
    out.emplace_back("cut_command.dem", file);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> wire_seeds() {
  std::vector<std::pair<std::string, std::string>> out;
  // Prepends the one-byte selector that picks which message type the wire target decodes the rest
  // as.
  auto add = [&](const std::string& name, char selector, const std::string& body) {
    out.emplace_back(name, std::string(1, selector) + body);
  };
  add("header", 0, header());
  add("file_info", 1, file_info());
  add("packet", 2, ProtoWriter().bytes(3, "data").str());
  add("class_info", 5, class_info());
  // Appends a nested field 19 to the plain server-info body.
  add("server_info", 7,
      msg::server_info(1024) + ProtoWriter().message(19, ProtoWriter().fixed32(8, 64).message(
                                                              20, ProtoWriter().bytes(1, "alias").f32(4, -1.0f)))
                                   .str());
  add("create_string_table", 8, msg::create_string_table("userinfo", 1, entries({{1, "a", {}, "b"}})));
  add("packet_entities", 10, ProtoWriter().int32(2, 3).bytes(7, "ents").packed(22, {1, 2, 3}).sint32(17, -4).str());
  add("game_event_list", 11, msg::game_event_list({{1, {"e", {{1, "k"}}}}}));
  // Keys of types 1, 2 and 7.
  add("game_event", 12, msg::game_event(1, {{1, "v"}, {2, "", 1.0f}, {7, "", 0, 0, false, 99}}));
  add("flattened_serializer", 13,
      ProtoWriter()
          .message(1, ProtoWriter().int32(1, 0).packed(3, {0}))
          .bytes(2, "CWorld")
          .bytes(2, "int32")
          .message(3, ProtoWriter().int32(1, 1).int32(2, 0).message(11, ProtoWriter().int32(1, 0)))
          .str());
  // Field 9 is written with wire types 3 and 4, protobuf's group start and end, around a varint
  // and a bytes field.
  add("groups", 4, ProtoWriter().tag(9, 3).varint(1, 1).tag(9, 4).bytes(1, "x").str());
  return out;
}

}  // namespace demo_parser_seeds
