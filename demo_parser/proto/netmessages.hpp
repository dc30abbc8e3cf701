/*
 * Declares the plain structs that the netmessage schema tables decode into, plus two checked
 * wrappers for user-message ids. Each struct's members match the schema entries by name. An Opt
 * member records presence, and a std::vector member is a repeated field that collects every
 * occurrence. DEMO_PARSER_MESSAGE gives each type schema(), a static decode over a byte span and
 * member-wise equality. Decoding clears the struct and then fills it through the table defined in
 * netmessages.cpp.
 */
#pragma once
// Network and game messages found inside packets, and the two enumerations of user-message ids.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "demo_parser/proto/demo.hpp"

namespace demo_parser::common {

// Every member is Opt, so a field missing from the wire reads as absent, and get() on it yields 0
// or an empty string.
struct CNetMsgTick {
  Opt<int32_t> tick;
  Opt<int32_t> host_computationtime;
  Opt<int32_t> host_computationtime_std_deviation;
  Opt<int32_t> legacy_host_loss;
  Opt<int32_t> host_unfiltered_frametime;
  Opt<int32_t> hltv_replay_flags;
  Opt<int32_t> expected_long_tick;
  Opt<std::string> expected_long_tick_reason;
  Opt<int32_t> host_frame_dropped_pct_x10;
  Opt<int32_t> host_frame_irregular_arrival_pct_x10;
  DEMO_PARSER_MESSAGE(CNetMsgTick);
};

struct QuantizedFloatEncoderAliasT {
  Opt<std::string> name;
  Opt<int32_t> bit_count;
  Opt<int32_t> encode_flags;
  Opt<float> min_value;
  Opt<float> max_value;
  Opt<bool> validate;
  DEMO_PARSER_MESSAGE(QuantizedFloatEncoderAliasT);
};

struct CSvcMsgGameSessionConfiguration {
  Opt<bool> is_multiplayer;
  Opt<bool> is_loadsavegame;
  Opt<bool> is_background_map;
  Opt<bool> is_headless;
  Opt<int32_t> min_client_limit;
  Opt<int32_t> max_client_limit;
  Opt<int32_t> max_clients;
  Opt<uint32_t> tick_interval;  // fixed32: an integer, unlike the float of the same name in server info
  Opt<std::string> hostname;
  Opt<std::string> savegamename;
  Opt<std::string> s1_mapname;
  Opt<std::string> gamemode;
  Opt<std::string> server_ip_address;
  // Bytes on the wire, so it may hold any bytes, zero bytes included.
  Opt<std::string> data;
  Opt<bool> is_localonly;
  Opt<bool> is_transition;
  Opt<std::string> previouslevel;
  Opt<std::string> landmarkname;
  Opt<bool> no_steam_server;
  // One element per occurrence of field 20, in wire order; emptied when the message is decoded
  // again.
  std::vector<QuantizedFloatEncoderAliasT> quantized_float_encoder_aliases;
  Opt<float> max_coord;
  DEMO_PARSER_MESSAGE(CSvcMsgGameSessionConfiguration);
};

struct CSvcMsgServerInfo {
  Opt<int32_t> protocol;
  Opt<int32_t> server_count;
  Opt<bool> is_dedicated;
  Opt<bool> is_hltv;
  Opt<int32_t> c_os;
  Opt<int32_t> max_clients;
  Opt<int32_t> max_classes;
  Opt<int32_t> player_slot;
  Opt<float> tick_interval;
  Opt<std::string> game_dir;
  Opt<std::string> map_name;
  Opt<std::string> sky_name;
  Opt<std::string> host_name;
  Opt<std::string> addon_name;
  // A repeated field 19 merges into this value: the later copy overwrites its scalar members,
  // while its alias vector keeps growing.
  Opt<CSvcMsgGameSessionConfiguration> game_session_config;
  Opt<std::string> game_session_manifest;
  DEMO_PARSER_MESSAGE(CSvcMsgServerInfo);
};

struct CSvcMsgCreateStringTable {
  Opt<std::string> name;
  Opt<int32_t> num_entries;
  Opt<bool> user_data_fixed_size;
  Opt<int32_t> user_data_size;
  Opt<int32_t> user_data_size_bits;
  Opt<int32_t> flags;
  // Raw bytes with no UTF-8 check, since the schema reads it as Bytes.
  Opt<std::string> string_data;
  Opt<int32_t> uncompressed_size;
  Opt<bool> data_compressed;
  Opt<bool> using_varint_bitcounts;
  DEMO_PARSER_MESSAGE(CSvcMsgCreateStringTable);
};

struct CSvcMsgUpdateStringTable {
  Opt<int32_t> table_id;
  Opt<int32_t> num_changed_entries;
  Opt<std::string> string_data;
  DEMO_PARSER_MESSAGE(CSvcMsgUpdateStringTable);
};

namespace csvc_msg_packet_entities {
struct AlternateBaselineT {
  Opt<int32_t> entity_index;
  Opt<int32_t> baseline_index;
  DEMO_PARSER_MESSAGE(AlternateBaselineT);
};
struct NonTransmittedEntitiesT {
  Opt<int32_t> header_count;
  Opt<std::string> data;
  DEMO_PARSER_MESSAGE(NonTransmittedEntitiesT);
};
struct OutofpvsEntityUpdatesT {
  Opt<int32_t> count;
  Opt<std::string> data;
  DEMO_PARSER_MESSAGE(OutofpvsEntityUpdatesT);
};
}  // namespace csvc_msg_packet_entities

// Defaulted equality compares every member, presence flags included. A message with a field
// explicitly set to 0 therefore differs from one that lacks the field.
struct CSvcMsgPacketEntities {
  Opt<int32_t> max_entries;
  Opt<int32_t> updated_entries;
  Opt<bool> legacy_is_delta;
  Opt<bool> update_baseline;
  Opt<int32_t> baseline;
  Opt<int32_t> delta_from;
  Opt<std::string> entity_data;
  Opt<bool> pending_full_frame;
  Opt<int32_t> active_spawngroup_handle;
  Opt<int32_t> max_spawngroup_creationsequence;
  Opt<int32_t> last_cmd_number_executed;
  Opt<int32_t> server_tick;
  Opt<std::string> serialized_entities;
  std::vector<csvc_msg_packet_entities::AlternateBaselineT> alternate_baselines;
  Opt<int32_t> has_pvs_vis_bits_deprecated;
  Opt<int32_t> last_cmd_number_recv_delta;  // sint32
  Opt<csvc_msg_packet_entities::NonTransmittedEntitiesT> non_transmitted_entities;
  Opt<int32_t> cq_starved_command_ticks;
  Opt<int32_t> cq_discarded_command_ticks;
  // Accepts packed and unpacked encodings; raw 1 decodes to -1.
  std::vector<int32_t> cmd_recv_status;  // sint32
  Opt<csvc_msg_packet_entities::OutofpvsEntityUpdatesT> outofpvs_entity_updates;
  Opt<std::string> dev_padding;
  DEMO_PARSER_MESSAGE(CSvcMsgPacketEntities);
};

namespace csvc_msg_game_event_list {
struct KeyT {
  Opt<int32_t> type;
  Opt<std::string> name;
  DEMO_PARSER_MESSAGE(KeyT);
};
struct DescriptorT {
  Opt<int32_t> eventid;
  Opt<std::string> name;
  std::vector<KeyT> keys;
  DEMO_PARSER_MESSAGE(DescriptorT);
};
}  // namespace csvc_msg_game_event_list

struct CSvcMsgGameEventList {
  std::vector<csvc_msg_game_event_list::DescriptorT> descriptors;
  DEMO_PARSER_MESSAGE(CSvcMsgGameEventList);
};

namespace csvc_msg_game_event {
struct KeyT {
  Opt<int32_t> type;
  Opt<std::string> val_string;  // bytes: unchecked text
  Opt<float> val_float;
  Opt<int32_t> val_long;
  Opt<int32_t> val_short;
  Opt<int32_t> val_byte;
  Opt<bool> val_bool;
  Opt<uint64_t> val_uint64;
  DEMO_PARSER_MESSAGE(KeyT);
};
}  // namespace csvc_msg_game_event

struct CSvcMsgGameEvent {
  Opt<std::string> event_name;
  Opt<int32_t> eventid;
  std::vector<csvc_msg_game_event::KeyT> keys;
  DEMO_PARSER_MESSAGE(CSvcMsgGameEvent);
};

struct ProtoFlattenedSerializerT {
  Opt<int32_t> serializer_name_sym;
  Opt<int32_t> serializer_version;
  // Filled from packed or unpacked varints, appended in wire order.
  std::vector<int32_t> fields_index;
  DEMO_PARSER_MESSAGE(ProtoFlattenedSerializerT);
};

namespace proto_flattened_serializer_field_t {
struct PolymorphicFieldT {
  Opt<int32_t> polymorphic_field_serializer_name_sym;
  Opt<int32_t> polymorphic_field_serializer_version;
  DEMO_PARSER_MESSAGE(PolymorphicFieldT);
};
struct ProtoEnumInfoT {
  Opt<bool> is_signed_enum;
  DEMO_PARSER_MESSAGE(ProtoEnumInfoT);
};
}  // namespace proto_flattened_serializer_field_t

struct ProtoFlattenedSerializerFieldT {
  Opt<int32_t> var_type_sym;
  Opt<int32_t> var_name_sym;
  Opt<int32_t> bit_count;
  Opt<float> low_value;
  Opt<float> high_value;
  Opt<int32_t> encode_flags;
  Opt<int32_t> field_serializer_name_sym;
  Opt<int32_t> field_serializer_version;
  Opt<int32_t> send_node_sym;
  Opt<int32_t> var_encoder_sym;
  std::vector<proto_flattened_serializer_field_t::PolymorphicFieldT> polymorphic_types;
  Opt<int32_t> var_serializer_sym;
  // A second field 13 merges into this value; since its one member is a Bool, the later value
  // wins.
  Opt<proto_flattened_serializer_field_t::ProtoEnumInfoT> var_enum_info;
  DEMO_PARSER_MESSAGE(ProtoFlattenedSerializerFieldT);
};

struct ProtoCoordSizeParamsT {
  Opt<int32_t> coord_integer_bits;
  Opt<int32_t> coord_fractional_bits;
  Opt<int32_t> coord_integer_bits_mp;
  Opt<int32_t> coord_fractional_bits_mp;
  Opt<int32_t> normal_fractional_bits;
  Opt<int32_t> angle_bits;
  DEMO_PARSER_MESSAGE(ProtoCoordSizeParamsT);
};

struct CSvcMsgFlattenedSerializer {
  std::vector<ProtoFlattenedSerializerT> serializers;
  // Each symbol is its own occurrence of field 2 and must be valid UTF-8; one bad symbol fails the
  // whole decode.
  std::vector<std::string> symbols;
  std::vector<ProtoFlattenedSerializerFieldT> fields;
  Opt<ProtoCoordSizeParamsT> coord_size_params;
  DEMO_PARSER_MESSAGE(CSvcMsgFlattenedSerializer);
};

// Base user-message ids: 101, 104-107, 110, 111, 113-122, 124, 125, 128, 130-132, 134, 135, 142-146, 148-151,
// 153-170 and 200.
struct EBaseUserMessages {
  // A default-constructed value holds 0, which try_from rejects. Only try_from checks membership;
  // brace-initialising stores any integer.
  int32_t value = 0;
  // Returns the wrapped id when v is in the listed set, else an UnknownEnumValue carrying v.
  static expected<EBaseUserMessages, UnknownEnumValue> try_from(int32_t v);
  bool operator==(const EBaseUserMessages&) const = default;
};

}  // namespace demo_parser::common

namespace demo_parser::cs2 {

// Counter-Strike 2 user-message ids: 301 to 390 except 311, 337, 338, 342, 343, 344, 360, 377, 378, 382 and 384.
struct ECstrike15UserMessages {
  // As with the base ids, the default 0 lies outside 301 to 390, and only try_from checks
  // membership.
  int32_t value = 0;
  static expected<ECstrike15UserMessages, common::UnknownEnumValue> try_from(int32_t v);
  bool operator==(const ECstrike15UserMessages&) const = default;
};

}  // namespace demo_parser::cs2
