/*
 * Binds each message struct in demo.hpp to its wire schema. Each field entry gives the value kind,
 * the member it fills and its protobuf field number, so decoding matches fields by number, not by
 * order or name. Message-kind entries on vector members collect repeated nested messages, each
 * decoded with the schema of its own type from this file. EDemoCommands::try_from checks a raw
 * command kind against the accepted range.
 */
#include "demo_parser/proto/demo.hpp"

#include "demo_parser/proto/ids.hpp"

namespace demo_parser::common {

DEMO_PARSER_SCHEMA(CDemoFileHeader,
    DEMO_PARSER_FIELD(String, CDemoFileHeader, demo_file_stamp, 1),
    DEMO_PARSER_FIELD(Int32, CDemoFileHeader, patch_version, 2),
    DEMO_PARSER_FIELD(String, CDemoFileHeader, server_name, 3),
    DEMO_PARSER_FIELD(String, CDemoFileHeader, client_name, 4),
    DEMO_PARSER_FIELD(String, CDemoFileHeader, map_name, 5),
    DEMO_PARSER_FIELD(String, CDemoFileHeader, game_directory, 6),
    DEMO_PARSER_FIELD(Int32, CDemoFileHeader, fullpackets_version, 7),
    DEMO_PARSER_FIELD(Bool, CDemoFileHeader, allow_clientside_entities, 8),
    DEMO_PARSER_FIELD(Bool, CDemoFileHeader, allow_clientside_particles, 9),
    DEMO_PARSER_FIELD(String, CDemoFileHeader, addons, 10),
    DEMO_PARSER_FIELD(String, CDemoFileHeader, demo_version_name, 11),
    DEMO_PARSER_FIELD(String, CDemoFileHeader, demo_version_guid, 12),
    DEMO_PARSER_FIELD(Int32, CDemoFileHeader, build_num, 13),
    DEMO_PARSER_FIELD(String, CDemoFileHeader, game, 14),
    DEMO_PARSER_FIELD(Int32, CDemoFileHeader, server_start_tick, 15))

namespace c_game_info::c_dota_game_info {
DEMO_PARSER_SCHEMA(CPlayerInfo,
    DEMO_PARSER_FIELD(String, CPlayerInfo, hero_name, 1),
    DEMO_PARSER_FIELD(Bytes, CPlayerInfo, player_name, 2),
    DEMO_PARSER_FIELD(Bool, CPlayerInfo, is_fake_client, 3),
    DEMO_PARSER_FIELD(UInt64, CPlayerInfo, steamid, 4),
    DEMO_PARSER_FIELD(Int32, CPlayerInfo, game_team, 5))
DEMO_PARSER_SCHEMA(CHeroSelectEvent,
    DEMO_PARSER_FIELD(Bool, CHeroSelectEvent, is_pick, 1),
    DEMO_PARSER_FIELD(Int32, CHeroSelectEvent, team, 2),
    DEMO_PARSER_FIELD(Int32, CHeroSelectEvent, hero_id, 3))
}  // namespace c_game_info::c_dota_game_info

namespace c_game_info {
// An Int32 entry on a vector member, so each occurrence of field 1 appends one tick.
DEMO_PARSER_SCHEMA(CCsGameInfo,
    DEMO_PARSER_FIELD(Int32, CCsGameInfo, round_start_ticks, 1))
DEMO_PARSER_SCHEMA(CDotaGameInfo,
    DEMO_PARSER_FIELD(UInt64, CDotaGameInfo, match_id, 1),
    DEMO_PARSER_FIELD(Int32, CDotaGameInfo, game_mode, 2),
    DEMO_PARSER_FIELD(Int32, CDotaGameInfo, game_winner, 3),
    DEMO_PARSER_FIELD(Message, CDotaGameInfo, player_info, 4),
    DEMO_PARSER_FIELD(Int32, CDotaGameInfo, leagueid, 5),
    DEMO_PARSER_FIELD(Message, CDotaGameInfo, picks_bans, 6),
    DEMO_PARSER_FIELD(Int32, CDotaGameInfo, radiant_team_id, 7),
    DEMO_PARSER_FIELD(Int32, CDotaGameInfo, dire_team_id, 8),
    DEMO_PARSER_FIELD(String, CDotaGameInfo, radiant_team_tag, 9),
    DEMO_PARSER_FIELD(String, CDotaGameInfo, dire_team_tag, 10),
    DEMO_PARSER_FIELD(Int32, CDotaGameInfo, end_time, 11))
}  // namespace c_game_info

// Only field numbers 4 and 5 are listed; fields with any other number match no entry here.
DEMO_PARSER_SCHEMA(CGameInfo,
    DEMO_PARSER_FIELD(Message, CGameInfo, dota, 4),
    DEMO_PARSER_FIELD(Message, CGameInfo, cs, 5))

DEMO_PARSER_SCHEMA(CDemoFileInfo,
    DEMO_PARSER_FIELD(Float, CDemoFileInfo, playback_time, 1),
    DEMO_PARSER_FIELD(Int32, CDemoFileInfo, playback_ticks, 2),
    DEMO_PARSER_FIELD(Int32, CDemoFileInfo, playback_frames, 3),
    DEMO_PARSER_FIELD(Message, CDemoFileInfo, game_info, 4))

DEMO_PARSER_SCHEMA(CDemoPacket,
    DEMO_PARSER_FIELD(Bytes, CDemoPacket, data, 3))

namespace c_demo_string_tables {
// Nested types sit in their own namespaces but are bound the same way, so the parent's Message
// entries find them by member type.
DEMO_PARSER_SCHEMA(ItemsT,
    DEMO_PARSER_FIELD(String, ItemsT, str, 1),
    DEMO_PARSER_FIELD(Bytes, ItemsT, data, 2))
DEMO_PARSER_SCHEMA(TableT,
    DEMO_PARSER_FIELD(String, TableT, table_name, 1),
    DEMO_PARSER_FIELD(Message, TableT, items, 2),
    DEMO_PARSER_FIELD(Message, TableT, items_clientside, 3),
    DEMO_PARSER_FIELD(Int32, TableT, table_flags, 4))
}  // namespace c_demo_string_tables

DEMO_PARSER_SCHEMA(CDemoStringTables,
    DEMO_PARSER_FIELD(Message, CDemoStringTables, tables, 1))

DEMO_PARSER_SCHEMA(CDemoFullPacket,
    DEMO_PARSER_FIELD(Message, CDemoFullPacket, string_table, 1),
    DEMO_PARSER_FIELD(Message, CDemoFullPacket, packet, 2))

DEMO_PARSER_SCHEMA(CDemoSendTables,
    DEMO_PARSER_FIELD(Bytes, CDemoSendTables, data, 1))

namespace c_demo_class_info {
DEMO_PARSER_SCHEMA(ClassT,
    DEMO_PARSER_FIELD(Int32, ClassT, class_id, 1),
    DEMO_PARSER_FIELD(String, ClassT, network_name, 2),
    DEMO_PARSER_FIELD(String, ClassT, table_name, 3))
}  // namespace c_demo_class_info

DEMO_PARSER_SCHEMA(CDemoClassInfo,
    DEMO_PARSER_FIELD(Message, CDemoClassInfo, classes, 1))

expected<EDemoCommands, UnknownEnumValue> EDemoCommands::try_from(int32_t v) {
  // Compared unsigned, so negative values become huge and are rejected. Example: 7 and 64 are
  // accepted, while -1 and 71 (7 plus 64) are rejected as UnknownEnumValue.
  const uint32_t u = static_cast<uint32_t>(v);
  if (u <= static_cast<uint32_t>(command::kLast) || u == static_cast<uint32_t>(command::kCompressed))
    return EDemoCommands{v};
  return unexpected(UnknownEnumValue{v});
}

}  // namespace demo_parser::common
