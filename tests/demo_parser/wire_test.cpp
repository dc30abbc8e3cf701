/*
 * Tests the generated protobuf decoders by building wire bytes with ProtoWriter, viewing them
 * through `bytes`, decoding, and checking either the fields or the error. The tests cover scalar
 * kinds and presence, packed and unpacked repeated fields, skipping of unknown fields and groups,
 * and merging of a singular message seen twice. They also check that a failure names the path of
 * message and field where it happened, that UTF-8 checking follows the field type, and that
 * nesting depth is limited. The last tests cover clearing on `decode_reuse` and enum membership
 * through `try_from`.
 */
#include <gtest/gtest.h>

#include <span>
#include <string>

#include "demo_parser/proto/demo.hpp"
#include "demo_parser/proto/netmessages.hpp"
#include "support/demo_writer/demo_writer.hpp"

namespace demo_parser::common {
namespace {

using demo_writer::ProtoWriter;
using proto::PathStep;

// Borrows the string's storage without copying, so the string must outlive the decode. Each call
// site passes a temporary from `str()` that lives until the end of that full expression, which
// includes the decode call.
std::span<const uint8_t> bytes(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(WireDecoder, ScalarKindsAndPresence) {
  ProtoWriter si;
  si.int32(1, -5)             // int32 as a ten-byte varint
      .boolean(3, true)
      .int32(11, 1024)
      .f32(13, 0.015625f)
      .bytes(15, "de_dust2")
      .bytes(20, std::string("\xFF\x00", 2))  // bytes: never checked
      .message(19, ProtoWriter().fixed32(8, 64).f32(21, 16384.0f).boolean(1, true));
  // Protocol reads back as -5, so the ten-byte varint written for a negative int32 is narrowed to
  // 32 bits on decode.
  auto m = CSvcMsgServerInfo::decode(bytes(si.str()));
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(*m->protocol, -5);
  EXPECT_TRUE(*m->is_dedicated);
  // An absent optional field reports no value, and `get()` then yields the type's default (false
  // here, and an empty string for `sky_name` below).
  EXPECT_FALSE(m->is_hltv.has_value());
  EXPECT_EQ(m->is_hltv.get(), false);
  EXPECT_EQ(*m->max_classes, 1024);
  EXPECT_EQ(*m->tick_interval, 0.015625f);
  EXPECT_EQ(*m->map_name, "de_dust2");
  // Both bytes survive, including the embedded zero, because the payload is length-delimited and
  // not cut at a NUL.
  EXPECT_EQ(m->game_session_manifest->size(), 2u);
  EXPECT_EQ(*m->game_session_config->tick_interval, 64u);
  EXPECT_EQ(*m->game_session_config->max_coord, 16384.0f);
  EXPECT_FALSE(m->sky_name.has_value());
  EXPECT_EQ(m->sky_name.get(), "");

  ProtoWriter pe;
  pe.varint(17, 1).varint(1, 7).bytes(999, "pad").varint(14, 5).bytes(18, "skipped");
  auto p = CSvcMsgPacketEntities::decode(bytes(pe.str()));
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(*p->last_cmd_number_recv_delta, -1);
  EXPECT_EQ(*p->dev_padding, "pad");
  EXPECT_EQ(*p->max_entries, 7);
  EXPECT_EQ(CSvcMsgPacketEntities::decode(bytes(ProtoWriter().varint(17, 2).str())) ->last_cmd_number_recv_delta.get(), 1);

  ProtoWriter dota;
  // UINT64_MAX and a 17-digit steam id check that 64-bit varints keep all their bits.
  dota.varint(1, UINT64_MAX).message(4, ProtoWriter().bytes(1, "npc_dota_hero_axe").varint(4, 76561198000000000ull));
  ProtoWriter info;
  info.message(4, ProtoWriter().message(4, dota).message(5, ProtoWriter().packed(1, {1, 2})));
  auto fi = CDemoFileInfo::decode(bytes(info.str()));
  ASSERT_TRUE(fi.has_value()) << fi.error().text();
  EXPECT_EQ(*fi->game_info->dota->match_id, UINT64_MAX);
  EXPECT_EQ(*fi->game_info->dota->player_info.at(0).steamid, 76561198000000000ull);
  EXPECT_EQ(fi->game_info->cs->round_start_ticks, (std::vector<int32_t>{1, 2}));
  // A copy is a deep copy.
  CDemoFileInfo copy = *fi;
  EXPECT_EQ(copy, *fi);
}

TEST(WireDecoder, RepeatedScalarsPackedAndUnpacked) {
  ProtoWriter cs;
  // A packed run of field 1 sits between two unpacked values of the same field, and the decoder
  // appends all of them in wire order: 10, 20, 30, 40.
  cs.varint(1, 10).packed(1, {20, 30}).varint(1, 40);
  auto m = c_game_info::CCsGameInfo::decode(bytes(cs.str()));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->round_start_ticks, (std::vector<int32_t>{10, 20, 30, 40}));

  auto packed = CSvcMsgPacketEntities::decode(bytes(ProtoWriter().packed(22, {1, 2, 3}).str()));
  auto unpacked = CSvcMsgPacketEntities::decode(bytes(ProtoWriter().varint(22, 1).varint(22, 2).varint(22, 3).str()));
  ASSERT_TRUE(packed.has_value());
  ASSERT_TRUE(unpacked.has_value());
  // Packed varints 1, 2, 3 zigzag-decode to -1, 1, -2, and the unpacked form must give the same
  // vector.
  EXPECT_EQ(packed->cmd_recv_status, (std::vector<int32_t>{-1, 1, -2}));
  EXPECT_EQ(unpacked->cmd_recv_status, packed->cmd_recv_status);

  auto fs = CSvcMsgFlattenedSerializer::decode(
      bytes(ProtoWriter().bytes(2, "a").bytes(2, "b").message(1, ProtoWriter().packed(3, {0, 1})).str()));
  ASSERT_TRUE(fs.has_value());
  EXPECT_EQ(fs->symbols, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(fs->serializers.at(0).fields_index, (std::vector<int32_t>{0, 1}));
}

TEST(WireDecoder, UnknownFieldsAreSkipped) {
  ProtoWriter h;
  // After `map_name`, the input holds varint, length-delimited, fixed32 and fixed64 fields; the
  // fixed64 is tag 19 with wire type 1 followed by eight raw bytes. Decoding must pass over all of
  // them and still succeed.
  h.bytes(5, "de_inferno").varint(16, 1).bytes(17, "x").fixed32(18, 3).tag(19, 1).raw(std::string(8, '\0'));
  auto m = CDemoFileHeader::decode(bytes(h.str()));
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(*m->map_name, "de_inferno");
  EXPECT_EQ(m->demo_file_stamp, "");  // no presence, absence is not an error

  auto gi = CGameInfo::decode(bytes(ProtoWriter().varint(1, 1).bytes(2, "x").varint(3, 3).str()));
  ASSERT_TRUE(gi.has_value());
  EXPECT_FALSE(gi->cs.has_value());

  // Groups of unknown fields are skipped whole.
  ProtoWriter g;
  // Group 30 contains a varint and an empty nested group 31. The skipper must pair each end tag
  // with its own start tag, or it would stop early and misread field 5.
  g.tag(30, 3).varint(1, 5).tag(31, 3).tag(31, 4).tag(30, 4).bytes(5, "m");
  auto grouped = CDemoFileHeader::decode(bytes(g.str()));
  ASSERT_TRUE(grouped.has_value()) << grouped.error().text();
  EXPECT_EQ(*grouped->map_name, "m");
}

TEST(WireDecoder, SingularMessageSeenTwiceMerges) {
  ProtoWriter fp;
  // With merge semantics, the later occurrence's `data` overwrites the earlier one inside the same
  // `packet` submessage.
  fp.message(2, ProtoWriter().bytes(3, "first")).message(2, ProtoWriter().bytes(3, "second"));
  auto m = CDemoFullPacket::decode(bytes(fp.str()));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m->packet->data, "second");
}

// One malformed input: `name` labels failure messages, `path` is the expected chain of (message,
// field) steps, and `reason_part` is a substring the reason must contain.
struct Failure {
  const char* name;
  std::string input;
  std::vector<PathStep> path;
  std::string reason_part;
};

TEST(WireDecoder, FaultsFailWholeWithTheirPath) {
  // An empty field name marks faults found at the tag level, before any field is identified. The
  // truncated-length cases declare 1000 bytes and 4 GiB over at most three real bytes, and both
  // must fail rather than read or allocate. The overlong varint has eleven bytes.
  const Failure cases[] = {
      {"field 0", ProtoWriter().varint(0, 1).str(), {{"CSvcMsgServerInfo", ""}}, "field number 0"},
      {"wrong wire type nested",
       ProtoWriter().message(19, ProtoWriter().varint(8, 64)).str(),
       {{"CSvcMsgServerInfo", "game_session_config"}, {"CSvcMsgGameSessionConfiguration", "tick_interval"}},
       "wrong wire type varint, expected fixed32"},
      {"float as varint", ProtoWriter().varint(13, 1).str(), {{"CSvcMsgServerInfo", "tick_interval"}}, "wrong wire type"},
      {"bad utf-8", ProtoWriter().bytes(15, "\xC3\x28").str(), {{"CSvcMsgServerInfo", "map_name"}}, "invalid UTF-8"},
      {"truncated length", ProtoWriter().tag(15, 2).raw_varint(1000).raw("abc").str(),
       {{"CSvcMsgServerInfo", "map_name"}}, "passes the end"},
      {"4 GiB length", ProtoWriter().tag(15, 2).raw_varint(uint64_t{4} << 30).str(),
       {{"CSvcMsgServerInfo", "map_name"}}, "passes the end"},
      {"truncated varint", ProtoWriter().tag(1, 0).raw("\x80").str(), {{"CSvcMsgServerInfo", "protocol"}}, "varint"},
      {"overlong varint", ProtoWriter().tag(1, 0).raw(std::string(10, '\xFF') + "\x01").str(),
       {{"CSvcMsgServerInfo", "protocol"}}, "varint"},
      {"truncated fixed32", ProtoWriter().tag(13, 5).raw("ab").str(), {{"CSvcMsgServerInfo", "tick_interval"}},
       "fixed32"},
      {"wire type 7", ProtoWriter().tag(40, 7).str(), {{"CSvcMsgServerInfo", ""}}, "wire type"},
      {"unterminated group", ProtoWriter().tag(40, 3).varint(1, 1).str(), {{"CSvcMsgServerInfo", ""}}, "group"},
  };
  for (const auto& c : cases) {
    auto m = CSvcMsgServerInfo::decode(bytes(c.input));
    ASSERT_FALSE(m.has_value()) << c.name;
    EXPECT_EQ(m.error().path, c.path) << c.name << ": " << m.error().text();
    EXPECT_NE(m.error().reason.find(c.reason_part), std::string::npos) << c.name << ": " << m.error().text();
  }
  // `text()` joins the path steps as Message.field with " > ", then appends ": " and the reason.
  auto e = CSvcMsgServerInfo::decode(bytes(cases[1].input));
  EXPECT_EQ(e.error().text(),
            "CSvcMsgServerInfo.game_session_config > CSvcMsgGameSessionConfiguration.tick_interval: "
            "wrong wire type varint, expected fixed32");
}

TEST(WireDecoder, TextCheckingFollowsTheFieldType) {
  // Neither 0xFF nor 0xFE can appear anywhere in valid UTF-8.
  const std::string bad = "\xFF\xFE";
  // bytes fields carrying text are unchecked ...
  auto player = c_game_info::c_dota_game_info::CPlayerInfo::decode(bytes(ProtoWriter().bytes(2, bad).str()));
  ASSERT_TRUE(player.has_value());
  EXPECT_EQ(*player->player_name, bad);
  auto event = CSvcMsgGameEvent::decode(bytes(ProtoWriter().message(3, ProtoWriter().bytes(2, bad)).str()));
  ASSERT_TRUE(event.has_value());
  // ... string fields are checked, however deep.
  auto header = CDemoFileHeader::decode(bytes(ProtoWriter().bytes(5, bad).str()));
  EXPECT_FALSE(header.has_value());
  auto list = CSvcMsgGameEventList::decode(bytes(ProtoWriter().message(1, ProtoWriter().bytes(2, bad)).str()));
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().path, (std::vector<PathStep>{{"CSvcMsgGameEventList", "descriptors"}, {"DescriptorT", "name"}}));
  // A single bad element of a repeated string fails the whole message, even after a valid one.
  auto symbols = CSvcMsgFlattenedSerializer::decode(bytes(ProtoWriter().bytes(2, "ok").bytes(2, bad).str()));
  EXPECT_FALSE(symbols.has_value());
}

TEST(WireDecoder, NestingLimit) {
  // Builds `depth` start-group tags of unknown field 40, followed by as many end tags, so only the
  // nesting depth varies.
  auto nested_groups = [](int depth) {
    ProtoWriter w;
    for (int i = 0; i < depth; ++i) w.tag(40, 3);
    for (int i = 0; i < depth; ++i) w.tag(40, 4);
    return w.str();
  };
  // Depth 50 passes and 150 fails, so the limit lies between the two.
  EXPECT_TRUE(CDemoPacket::decode(bytes(nested_groups(50))).has_value());
  auto deep = CDemoPacket::decode(bytes(nested_groups(150)));
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().reason.find("nesting"), std::string::npos);
}

TEST(WireDecoder, ReuseClearsEarlierContent) {
  CSvcMsgGameEvent m;
  // The first decode sets `eventid` and a `keys` entry; the second input carries only
  // `event_name`.
  ASSERT_TRUE(proto::decode_reuse(m, bytes(ProtoWriter().int32(2, 5).message(3, ProtoWriter().int32(1, 3)).str())));
  ASSERT_TRUE(proto::decode_reuse(m, bytes(ProtoWriter().bytes(1, "x").str())));
  // Reuse resets the message before decoding instead of merging, so nothing from the first input
  // survives.
  EXPECT_FALSE(m.eventid.has_value());
  EXPECT_TRUE(m.keys.empty());
  EXPECT_EQ(*m.event_name, "x");
}

TEST(Enumerations, Membership) {
  // Only declared values are members: 0 and 19 pass, while 20 to 63 and 65 fail. The error carries
  // the rejected value.
  for (int32_t v : {0, 19, 64}) EXPECT_TRUE(EDemoCommands::try_from(v).has_value()) << v;
  for (int32_t v : {20, 63, 65, -1}) {
    auto r = EDemoCommands::try_from(v);
    ASSERT_FALSE(r.has_value()) << v;
    EXPECT_EQ(r.error().value, v);
  }
  for (int32_t v : {101, 170, 200, 104, 153}) EXPECT_TRUE(EBaseUserMessages::try_from(v).has_value()) << v;
  for (int32_t v : {100, 102, 171, 201, 123, -101}) EXPECT_FALSE(EBaseUserMessages::try_from(v).has_value()) << v;
  int members = 0;
  // Counting members over 0 to 499 guards against values being added or dropped from the accepted
  // set.
  for (int32_t v = 0; v < 500; ++v) members += EBaseUserMessages::try_from(v).has_value();
  EXPECT_EQ(members, 53);
  for (int32_t v : {301, 390, 310, 312}) EXPECT_TRUE(cs2::ECstrike15UserMessages::try_from(v).has_value()) << v;
  for (int32_t v : {300, 311, 391, 384}) EXPECT_FALSE(cs2::ECstrike15UserMessages::try_from(v).has_value()) << v;
  members = 0;
  for (int32_t v = 0; v < 500; ++v) members += cs2::ECstrike15UserMessages::try_from(v).has_value();
  EXPECT_EQ(members, 79);
}

}  // namespace
}  // namespace demo_parser::common
