#pragma once
// Messages carried by demo commands, and the enumeration of command kinds.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "demo_parser/expected.hpp"
#include "demo_parser/proto/schema.hpp"
#include "demo_parser/proto/wire.hpp"

namespace demo_parser::common {

using proto::DecodeError;
using proto::Opt;

// A value that is not a member of an enumeration.
struct UnknownEnumValue {
  int32_t value = 0;
  std::string text() const { return "unknown enumeration value " + std::to_string(value); }
};

struct CDemoFileHeader {
  std::string demo_file_stamp;
  Opt<int32_t> patch_version;
  Opt<std::string> server_name;
  Opt<std::string> client_name;
  Opt<std::string> map_name;
  Opt<std::string> game_directory;
  Opt<int32_t> fullpackets_version;
  Opt<bool> allow_clientside_entities;
  Opt<bool> allow_clientside_particles;
  Opt<std::string> addons;
  Opt<std::string> demo_version_name;
  Opt<std::string> demo_version_guid;
  Opt<int32_t> build_num;
  Opt<std::string> game;
  Opt<int32_t> server_start_tick;
  DEMO_PARSER_MESSAGE(CDemoFileHeader);
};

namespace c_game_info {
namespace c_dota_game_info {
struct CPlayerInfo {
  Opt<std::string> hero_name;
  Opt<std::string> player_name;  // bytes: unchecked text
  Opt<bool> is_fake_client;
  Opt<uint64_t> steamid;
  Opt<int32_t> game_team;
  DEMO_PARSER_MESSAGE(CPlayerInfo);
};
struct CHeroSelectEvent {
  Opt<bool> is_pick;
  Opt<int32_t> team;
  Opt<int32_t> hero_id;
  DEMO_PARSER_MESSAGE(CHeroSelectEvent);
};
}  // namespace c_dota_game_info

struct CCsGameInfo {
  std::vector<int32_t> round_start_ticks;
  DEMO_PARSER_MESSAGE(CCsGameInfo);
};
struct CDotaGameInfo {
  Opt<uint64_t> match_id;
  Opt<int32_t> game_mode;
  Opt<int32_t> game_winner;
  std::vector<c_dota_game_info::CPlayerInfo> player_info;
  Opt<int32_t> leagueid;
  std::vector<c_dota_game_info::CHeroSelectEvent> picks_bans;
  Opt<int32_t> radiant_team_id;
  Opt<int32_t> dire_team_id;
  Opt<std::string> radiant_team_tag;
  Opt<std::string> dire_team_tag;
  Opt<int32_t> end_time;
  DEMO_PARSER_MESSAGE(CDotaGameInfo);
};
}  // namespace c_game_info

// Messages are plain values, so copying one is a deep copy.
struct CGameInfo {
  Opt<c_game_info::CDotaGameInfo> dota;
  Opt<c_game_info::CCsGameInfo> cs;
  DEMO_PARSER_MESSAGE(CGameInfo);
};

struct CDemoFileInfo {
  Opt<float> playback_time;
  Opt<int32_t> playback_ticks;
  Opt<int32_t> playback_frames;
  Opt<CGameInfo> game_info;
  DEMO_PARSER_MESSAGE(CDemoFileInfo);
};

struct CDemoPacket {
  Opt<std::string> data;
  DEMO_PARSER_MESSAGE(CDemoPacket);
};

namespace c_demo_string_tables {
struct ItemsT {
  Opt<std::string> str;
  Opt<std::string> data;
  DEMO_PARSER_MESSAGE(ItemsT);
};
struct TableT {
  Opt<std::string> table_name;
  std::vector<ItemsT> items;
  std::vector<ItemsT> items_clientside;
  Opt<int32_t> table_flags;
  DEMO_PARSER_MESSAGE(TableT);
};
}  // namespace c_demo_string_tables

struct CDemoStringTables {
  std::vector<c_demo_string_tables::TableT> tables;
  DEMO_PARSER_MESSAGE(CDemoStringTables);
};

struct CDemoFullPacket {
  Opt<CDemoStringTables> string_table;
  Opt<CDemoPacket> packet;
  DEMO_PARSER_MESSAGE(CDemoFullPacket);
};

struct CDemoSendTables {
  Opt<std::string> data;
  DEMO_PARSER_MESSAGE(CDemoSendTables);
};

namespace c_demo_class_info {
struct ClassT {
  Opt<int32_t> class_id;
  Opt<std::string> network_name;
  Opt<std::string> table_name;
  DEMO_PARSER_MESSAGE(ClassT);
};
}  // namespace c_demo_class_info

struct CDemoClassInfo {
  std::vector<c_demo_class_info::ClassT> classes;
  DEMO_PARSER_MESSAGE(CDemoClassInfo);
};

// Command kinds: members 0 to 19 and 64 (the compressed-payload bit). Members have no names here; they are known by
// value: 0 stop, 1 file header, 3 end of the prologue, 4 send tables, 5 class info, 6 string tables, 7 and 8 packet,
// 13 full packet.
struct EDemoCommands {
  int32_t value = 0;
  static expected<EDemoCommands, UnknownEnumValue> try_from(int32_t v);
  bool operator==(const EDemoCommands&) const = default;
};

}  // namespace demo_parser::common
