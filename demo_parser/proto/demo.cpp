#include "demo_parser/proto/demo.hpp"

namespace demo_parser::common {

using proto::field;
using proto::FieldSchema;
using proto::Kind;
using proto::MessageSchema;

#define SCHEMA(Type, ...)                                 \
  const MessageSchema& Type::schema() {                     \
    static const FieldSchema fields[] = {__VA_ARGS__};    \
    static const MessageSchema s{#Type, fields};          \
    return s;                                           \
  }

SCHEMA(CDemoFileHeader,
     field<Kind::String, &CDemoFileHeader::demo_file_stamp>(1, "demo_file_stamp"),
     field<Kind::Int32, &CDemoFileHeader::patch_version>(2, "patch_version"),
     field<Kind::String, &CDemoFileHeader::server_name>(3, "server_name"),
     field<Kind::String, &CDemoFileHeader::client_name>(4, "client_name"),
     field<Kind::String, &CDemoFileHeader::map_name>(5, "map_name"),
     field<Kind::String, &CDemoFileHeader::game_directory>(6, "game_directory"),
     field<Kind::Int32, &CDemoFileHeader::fullpackets_version>(7, "fullpackets_version"),
     field<Kind::Bool, &CDemoFileHeader::allow_clientside_entities>(8, "allow_clientside_entities"),
     field<Kind::Bool, &CDemoFileHeader::allow_clientside_particles>(9, "allow_clientside_particles"),
     field<Kind::String, &CDemoFileHeader::addons>(10, "addons"),
     field<Kind::String, &CDemoFileHeader::demo_version_name>(11, "demo_version_name"),
     field<Kind::String, &CDemoFileHeader::demo_version_guid>(12, "demo_version_guid"),
     field<Kind::Int32, &CDemoFileHeader::build_num>(13, "build_num"),
     field<Kind::String, &CDemoFileHeader::game>(14, "game"),
     field<Kind::Int32, &CDemoFileHeader::server_start_tick>(15, "server_start_tick"))

namespace c_game_info::c_dota_game_info {
SCHEMA(CPlayerInfo,
     field<Kind::String, &CPlayerInfo::hero_name>(1, "hero_name"),
     field<Kind::Bytes, &CPlayerInfo::player_name>(2, "player_name"),
     field<Kind::Bool, &CPlayerInfo::is_fake_client>(3, "is_fake_client"),
     field<Kind::UInt64, &CPlayerInfo::steamid>(4, "steamid"),
     field<Kind::Int32, &CPlayerInfo::game_team>(5, "game_team"))
SCHEMA(CHeroSelectEvent,
     field<Kind::Bool, &CHeroSelectEvent::is_pick>(1, "is_pick"),
     field<Kind::Int32, &CHeroSelectEvent::team>(2, "team"),
     field<Kind::Int32, &CHeroSelectEvent::hero_id>(3, "hero_id"))
}  // namespace c_game_info::c_dota_game_info

namespace c_game_info {
SCHEMA(CCsGameInfo, field<Kind::Int32, &CCsGameInfo::round_start_ticks>(1, "round_start_ticks"))
SCHEMA(CDotaGameInfo,
     field<Kind::UInt64, &CDotaGameInfo::match_id>(1, "match_id"),
     field<Kind::Int32, &CDotaGameInfo::game_mode>(2, "game_mode"),
     field<Kind::Int32, &CDotaGameInfo::game_winner>(3, "game_winner"),
     field<Kind::Message, &CDotaGameInfo::player_info>(4, "player_info"),
     field<Kind::Int32, &CDotaGameInfo::leagueid>(5, "leagueid"),
     field<Kind::Message, &CDotaGameInfo::picks_bans>(6, "picks_bans"),
     field<Kind::Int32, &CDotaGameInfo::radiant_team_id>(7, "radiant_team_id"),
     field<Kind::Int32, &CDotaGameInfo::dire_team_id>(8, "dire_team_id"),
     field<Kind::String, &CDotaGameInfo::radiant_team_tag>(9, "radiant_team_tag"),
     field<Kind::String, &CDotaGameInfo::dire_team_tag>(10, "dire_team_tag"),
     field<Kind::Int32, &CDotaGameInfo::end_time>(11, "end_time"))
}  // namespace c_game_info

SCHEMA(CGameInfo,
     field<Kind::Message, &CGameInfo::dota>(4, "dota"),
     field<Kind::Message, &CGameInfo::cs>(5, "cs"))

SCHEMA(CDemoFileInfo,
     field<Kind::Float, &CDemoFileInfo::playback_time>(1, "playback_time"),
     field<Kind::Int32, &CDemoFileInfo::playback_ticks>(2, "playback_ticks"),
     field<Kind::Int32, &CDemoFileInfo::playback_frames>(3, "playback_frames"),
     field<Kind::Message, &CDemoFileInfo::game_info>(4, "game_info"))

SCHEMA(CDemoPacket, field<Kind::Bytes, &CDemoPacket::data>(3, "data"))

namespace c_demo_string_tables {
SCHEMA(ItemsT,
     field<Kind::String, &ItemsT::str>(1, "str"),
     field<Kind::Bytes, &ItemsT::data>(2, "data"))
SCHEMA(TableT,
     field<Kind::String, &TableT::table_name>(1, "table_name"),
     field<Kind::Message, &TableT::items>(2, "items"),
     field<Kind::Message, &TableT::items_clientside>(3, "items_clientside"),
     field<Kind::Int32, &TableT::table_flags>(4, "table_flags"))
}  // namespace c_demo_string_tables

SCHEMA(CDemoStringTables, field<Kind::Message, &CDemoStringTables::tables>(1, "tables"))

SCHEMA(CDemoFullPacket,
     field<Kind::Message, &CDemoFullPacket::string_table>(1, "string_table"),
     field<Kind::Message, &CDemoFullPacket::packet>(2, "packet"))

SCHEMA(CDemoSendTables, field<Kind::Bytes, &CDemoSendTables::data>(1, "data"))

namespace c_demo_class_info {
SCHEMA(ClassT,
     field<Kind::Int32, &ClassT::class_id>(1, "class_id"),
     field<Kind::String, &ClassT::network_name>(2, "network_name"),
     field<Kind::String, &ClassT::table_name>(3, "table_name"))
}  // namespace c_demo_class_info

SCHEMA(CDemoClassInfo, field<Kind::Message, &CDemoClassInfo::classes>(1, "classes"))

Expected<EDemoCommands, UnknownEnumValue> EDemoCommands::try_from(int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  if (u <= 19 || u == 64) return EDemoCommands{v};
  return Unexpected(UnknownEnumValue{v});
}

}  // namespace demo_parser::common
