/*
 * Defines the schema tables for the netmessage types and the checked conversions of raw
 * user-message ids. Each DEMO_PARSER_SCHEMA expands to the type's schema() function. That
 * function's static table pairs a wire field number with a member and a proto::Kind, and the
 * generic decoder stores each field through it. Field numbers may skip values, and a number absent
 * from a table is passed over on decode. The two try_from functions test an id against membership
 * tables filled in at compile time.
 */
#include "demo_parser/proto/netmessages.hpp"

#include <array>

namespace demo_parser::common {

// Numbers 2, 3 and 6 are absent here, so a tick message carrying them still decodes and those
// fields are skipped. Every Int32 entry keeps the low 32 bits of the varint as a signed value, so
// a negative number sent as a ten-byte varint comes back negative.
DEMO_PARSER_SCHEMA(CNetMsgTick,
    DEMO_PARSER_FIELD(Int32, CNetMsgTick, tick, 1),
    DEMO_PARSER_FIELD(Int32, CNetMsgTick, host_computationtime, 4),
    DEMO_PARSER_FIELD(Int32, CNetMsgTick, host_computationtime_std_deviation, 5),
    DEMO_PARSER_FIELD(Int32, CNetMsgTick, legacy_host_loss, 7),
    DEMO_PARSER_FIELD(Int32, CNetMsgTick, host_unfiltered_frametime, 8),
    DEMO_PARSER_FIELD(Int32, CNetMsgTick, hltv_replay_flags, 9),
    DEMO_PARSER_FIELD(Int32, CNetMsgTick, expected_long_tick, 10),
    DEMO_PARSER_FIELD(String, CNetMsgTick, expected_long_tick_reason, 11),
    DEMO_PARSER_FIELD(Int32, CNetMsgTick, host_frame_dropped_pct_x10, 12),
    DEMO_PARSER_FIELD(Int32, CNetMsgTick, host_frame_irregular_arrival_pct_x10, 13))

DEMO_PARSER_SCHEMA(QuantizedFloatEncoderAliasT,
    DEMO_PARSER_FIELD(String, QuantizedFloatEncoderAliasT, name, 1),
    DEMO_PARSER_FIELD(Int32, QuantizedFloatEncoderAliasT, bit_count, 2),
    DEMO_PARSER_FIELD(Int32, QuantizedFloatEncoderAliasT, encode_flags, 3),
    DEMO_PARSER_FIELD(Float, QuantizedFloatEncoderAliasT, min_value, 4),
    DEMO_PARSER_FIELD(Float, QuantizedFloatEncoderAliasT, max_value, 5),
    DEMO_PARSER_FIELD(Bool, QuantizedFloatEncoderAliasT, validate, 6))

using GSC = CSvcMsgGameSessionConfiguration;
// The alias only shortens the member pointers; the schema name comes from the first argument, so
// decode errors still say CSvcMsgGameSessionConfiguration. tick_interval is Fixed32, read as four
// little-endian bytes into an unsigned integer. quantized_float_encoder_aliases is a vector, so
// each field 20 appends one alias. data is Bytes and gets no UTF-8 check.
DEMO_PARSER_SCHEMA(CSvcMsgGameSessionConfiguration,
    DEMO_PARSER_FIELD(Bool, GSC, is_multiplayer, 1),
    DEMO_PARSER_FIELD(Bool, GSC, is_loadsavegame, 2),
    DEMO_PARSER_FIELD(Bool, GSC, is_background_map, 3),
    DEMO_PARSER_FIELD(Bool, GSC, is_headless, 4),
    DEMO_PARSER_FIELD(Int32, GSC, min_client_limit, 5),
    DEMO_PARSER_FIELD(Int32, GSC, max_client_limit, 6),
    DEMO_PARSER_FIELD(Int32, GSC, max_clients, 7),
    DEMO_PARSER_FIELD(Fixed32, GSC, tick_interval, 8),
    DEMO_PARSER_FIELD(String, GSC, hostname, 9),
    DEMO_PARSER_FIELD(String, GSC, savegamename, 10),
    DEMO_PARSER_FIELD(String, GSC, s1_mapname, 11),
    DEMO_PARSER_FIELD(String, GSC, gamemode, 12),
    DEMO_PARSER_FIELD(String, GSC, server_ip_address, 13),
    DEMO_PARSER_FIELD(Bytes, GSC, data, 14),
    DEMO_PARSER_FIELD(Bool, GSC, is_localonly, 15),
    DEMO_PARSER_FIELD(Bool, GSC, is_transition, 16),
    DEMO_PARSER_FIELD(String, GSC, previouslevel, 17),
    DEMO_PARSER_FIELD(String, GSC, landmarkname, 18),
    DEMO_PARSER_FIELD(Bool, GSC, no_steam_server, 19),
    DEMO_PARSER_FIELD(Message, GSC, quantized_float_encoder_aliases, 20),
    DEMO_PARSER_FIELD(Float, GSC, max_coord, 21))

using SI = CSvcMsgServerInfo;
// tick_interval here is Float: the same four-byte read as Fixed32, but its bits are reinterpreted
// as a float. game_session_config is an Opt of a message, so a second field 19 merges into the
// first rather than replacing it. Numbers 5 and 7 to 9 are not listed and are skipped.
DEMO_PARSER_SCHEMA(CSvcMsgServerInfo,
    DEMO_PARSER_FIELD(Int32, SI, protocol, 1),
    DEMO_PARSER_FIELD(Int32, SI, server_count, 2),
    DEMO_PARSER_FIELD(Bool, SI, is_dedicated, 3),
    DEMO_PARSER_FIELD(Bool, SI, is_hltv, 4),
    DEMO_PARSER_FIELD(Int32, SI, c_os, 6),
    DEMO_PARSER_FIELD(Int32, SI, max_clients, 10),
    DEMO_PARSER_FIELD(Int32, SI, max_classes, 11),
    DEMO_PARSER_FIELD(Int32, SI, player_slot, 12),
    DEMO_PARSER_FIELD(Float, SI, tick_interval, 13),
    DEMO_PARSER_FIELD(String, SI, game_dir, 14),
    DEMO_PARSER_FIELD(String, SI, map_name, 15),
    DEMO_PARSER_FIELD(String, SI, sky_name, 16),
    DEMO_PARSER_FIELD(String, SI, host_name, 17),
    DEMO_PARSER_FIELD(String, SI, addon_name, 18),
    DEMO_PARSER_FIELD(Message, SI, game_session_config, 19),
    DEMO_PARSER_FIELD(Bytes, SI, game_session_manifest, 20))

using CST = CSvcMsgCreateStringTable;
// string_data is Bytes and is stored as the raw byte run. name is String, so invalid UTF-8 in it
// fails the whole decode.
DEMO_PARSER_SCHEMA(CSvcMsgCreateStringTable,
    DEMO_PARSER_FIELD(String, CST, name, 1),
    DEMO_PARSER_FIELD(Int32, CST, num_entries, 2),
    DEMO_PARSER_FIELD(Bool, CST, user_data_fixed_size, 3),
    DEMO_PARSER_FIELD(Int32, CST, user_data_size, 4),
    DEMO_PARSER_FIELD(Int32, CST, user_data_size_bits, 5),
    DEMO_PARSER_FIELD(Int32, CST, flags, 6),
    DEMO_PARSER_FIELD(Bytes, CST, string_data, 7),
    DEMO_PARSER_FIELD(Int32, CST, uncompressed_size, 8),
    DEMO_PARSER_FIELD(Bool, CST, data_compressed, 9),
    DEMO_PARSER_FIELD(Bool, CST, using_varint_bitcounts, 10))

using UST = CSvcMsgUpdateStringTable;
DEMO_PARSER_SCHEMA(CSvcMsgUpdateStringTable,
    DEMO_PARSER_FIELD(Int32, UST, table_id, 1),
    DEMO_PARSER_FIELD(Int32, UST, num_changed_entries, 2),
    DEMO_PARSER_FIELD(Bytes, UST, string_data, 3))

namespace csvc_msg_packet_entities {
// These nested types sit in their own namespace so their short names do not clash. Their schema
// names are the short names, so errors read, for example, AlternateBaselineT.entity_index.
DEMO_PARSER_SCHEMA(AlternateBaselineT,
    DEMO_PARSER_FIELD(Int32, AlternateBaselineT, entity_index, 1),
    DEMO_PARSER_FIELD(Int32, AlternateBaselineT, baseline_index, 2))
DEMO_PARSER_SCHEMA(NonTransmittedEntitiesT,
    DEMO_PARSER_FIELD(Int32, NonTransmittedEntitiesT, header_count, 1),
    DEMO_PARSER_FIELD(Bytes, NonTransmittedEntitiesT, data, 2))
DEMO_PARSER_SCHEMA(OutofpvsEntityUpdatesT,
    DEMO_PARSER_FIELD(Int32, OutofpvsEntityUpdatesT, count, 1),
    DEMO_PARSER_FIELD(Bytes, OutofpvsEntityUpdatesT, data, 2))
}  // namespace csvc_msg_packet_entities

using PE = CSvcMsgPacketEntities;
// alternate_baselines is a vector, so each field 15 appends; non_transmitted_entities and
// outofpvs_entity_updates are Opt, so repeats of them merge. last_cmd_number_recv_delta and
// cmd_recv_status are SInt32 and zigzag-decoded: raw 3 becomes -2 and raw 4 becomes 2.
// cmd_recv_status, being repeated, accepts both one value per key and a packed run. Field 999
// takes a two-byte key (999 << 3 | 2 = 7994). Numbers 14 and 18 are skipped.
DEMO_PARSER_SCHEMA(CSvcMsgPacketEntities,
    DEMO_PARSER_FIELD(Int32, PE, max_entries, 1),
    DEMO_PARSER_FIELD(Int32, PE, updated_entries, 2),
    DEMO_PARSER_FIELD(Bool, PE, legacy_is_delta, 3),
    DEMO_PARSER_FIELD(Bool, PE, update_baseline, 4),
    DEMO_PARSER_FIELD(Int32, PE, baseline, 5),
    DEMO_PARSER_FIELD(Int32, PE, delta_from, 6),
    DEMO_PARSER_FIELD(Bytes, PE, entity_data, 7),
    DEMO_PARSER_FIELD(Bool, PE, pending_full_frame, 8),
    DEMO_PARSER_FIELD(Int32, PE, active_spawngroup_handle, 9),
    DEMO_PARSER_FIELD(Int32, PE, max_spawngroup_creationsequence, 10),
    DEMO_PARSER_FIELD(Int32, PE, last_cmd_number_executed, 11),
    DEMO_PARSER_FIELD(Int32, PE, server_tick, 12),
    DEMO_PARSER_FIELD(Bytes, PE, serialized_entities, 13),
    DEMO_PARSER_FIELD(Message, PE, alternate_baselines, 15),
    DEMO_PARSER_FIELD(Int32, PE, has_pvs_vis_bits_deprecated, 16),
    DEMO_PARSER_FIELD(SInt32, PE, last_cmd_number_recv_delta, 17),
    DEMO_PARSER_FIELD(Message, PE, non_transmitted_entities, 19),
    DEMO_PARSER_FIELD(Int32, PE, cq_starved_command_ticks, 20),
    DEMO_PARSER_FIELD(Int32, PE, cq_discarded_command_ticks, 21),
    DEMO_PARSER_FIELD(SInt32, PE, cmd_recv_status, 22),
    DEMO_PARSER_FIELD(Message, PE, outofpvs_entity_updates, 23),
    DEMO_PARSER_FIELD(Bytes, PE, dev_padding, 999))

namespace csvc_msg_game_event_list {
// A second KeyT lives in csvc_msg_game_event; the namespaces keep them apart, but both report
// themselves as KeyT in decode errors.
DEMO_PARSER_SCHEMA(KeyT,
    DEMO_PARSER_FIELD(Int32, KeyT, type, 1),
    DEMO_PARSER_FIELD(String, KeyT, name, 2))
DEMO_PARSER_SCHEMA(DescriptorT,
    DEMO_PARSER_FIELD(Int32, DescriptorT, eventid, 1),
    DEMO_PARSER_FIELD(String, DescriptorT, name, 2),
    DEMO_PARSER_FIELD(Message, DescriptorT, keys, 3))
}  // namespace csvc_msg_game_event_list

// Each field 1 appends one DescriptorT, and each descriptor's field 3 appends one KeyT.
DEMO_PARSER_SCHEMA(CSvcMsgGameEventList,
    DEMO_PARSER_FIELD(Message, CSvcMsgGameEventList, descriptors, 1))

namespace csvc_msg_game_event {
// val_string is Bytes, so an event string is stored without UTF-8 validation, unlike the String
// event_name. val_uint64 keeps all 64 bits of the varint.
DEMO_PARSER_SCHEMA(KeyT,
    DEMO_PARSER_FIELD(Int32, KeyT, type, 1),
    DEMO_PARSER_FIELD(Bytes, KeyT, val_string, 2),
    DEMO_PARSER_FIELD(Float, KeyT, val_float, 3),
    DEMO_PARSER_FIELD(Int32, KeyT, val_long, 4),
    DEMO_PARSER_FIELD(Int32, KeyT, val_short, 5),
    DEMO_PARSER_FIELD(Int32, KeyT, val_byte, 6),
    DEMO_PARSER_FIELD(Bool, KeyT, val_bool, 7),
    DEMO_PARSER_FIELD(UInt64, KeyT, val_uint64, 8))
}  // namespace csvc_msg_game_event

DEMO_PARSER_SCHEMA(CSvcMsgGameEvent,
    DEMO_PARSER_FIELD(String, CSvcMsgGameEvent, event_name, 1),
    DEMO_PARSER_FIELD(Int32, CSvcMsgGameEvent, eventid, 2),
    DEMO_PARSER_FIELD(Message, CSvcMsgGameEvent, keys, 3))

DEMO_PARSER_SCHEMA(ProtoFlattenedSerializerT,
    DEMO_PARSER_FIELD(Int32, ProtoFlattenedSerializerT, serializer_name_sym, 1),
    DEMO_PARSER_FIELD(Int32, ProtoFlattenedSerializerT, serializer_version, 2),
    DEMO_PARSER_FIELD(Int32, ProtoFlattenedSerializerT, fields_index, 3))

namespace proto_flattened_serializer_field_t {
DEMO_PARSER_SCHEMA(PolymorphicFieldT,
    DEMO_PARSER_FIELD(Int32, PolymorphicFieldT, polymorphic_field_serializer_name_sym, 1),
    DEMO_PARSER_FIELD(Int32, PolymorphicFieldT, polymorphic_field_serializer_version, 2))
DEMO_PARSER_SCHEMA(ProtoEnumInfoT,
    DEMO_PARSER_FIELD(Bool, ProtoEnumInfoT, is_signed_enum, 1))
}  // namespace proto_flattened_serializer_field_t

using PFF = ProtoFlattenedSerializerFieldT;
// low_value and high_value are Float, so they must arrive as fixed32. Any other wire type fails
// with an error naming ProtoFlattenedSerializerFieldT and the member.
DEMO_PARSER_SCHEMA(ProtoFlattenedSerializerFieldT,
    DEMO_PARSER_FIELD(Int32, PFF, var_type_sym, 1),
    DEMO_PARSER_FIELD(Int32, PFF, var_name_sym, 2),
    DEMO_PARSER_FIELD(Int32, PFF, bit_count, 3),
    DEMO_PARSER_FIELD(Float, PFF, low_value, 4),
    DEMO_PARSER_FIELD(Float, PFF, high_value, 5),
    DEMO_PARSER_FIELD(Int32, PFF, encode_flags, 6),
    DEMO_PARSER_FIELD(Int32, PFF, field_serializer_name_sym, 7),
    DEMO_PARSER_FIELD(Int32, PFF, field_serializer_version, 8),
    DEMO_PARSER_FIELD(Int32, PFF, send_node_sym, 9),
    DEMO_PARSER_FIELD(Int32, PFF, var_encoder_sym, 10),
    DEMO_PARSER_FIELD(Message, PFF, polymorphic_types, 11),
    DEMO_PARSER_FIELD(Int32, PFF, var_serializer_sym, 12),
    DEMO_PARSER_FIELD(Message, PFF, var_enum_info, 13))

using CSP = ProtoCoordSizeParamsT;
DEMO_PARSER_SCHEMA(ProtoCoordSizeParamsT,
    DEMO_PARSER_FIELD(Int32, CSP, coord_integer_bits, 1),
    DEMO_PARSER_FIELD(Int32, CSP, coord_fractional_bits, 2),
    DEMO_PARSER_FIELD(Int32, CSP, coord_integer_bits_mp, 3),
    DEMO_PARSER_FIELD(Int32, CSP, coord_fractional_bits_mp, 4),
    DEMO_PARSER_FIELD(Int32, CSP, normal_fractional_bits, 5),
    DEMO_PARSER_FIELD(Int32, CSP, angle_bits, 6))

DEMO_PARSER_SCHEMA(CSvcMsgFlattenedSerializer,
    DEMO_PARSER_FIELD(Message, CSvcMsgFlattenedSerializer, serializers, 1),
    DEMO_PARSER_FIELD(String, CSvcMsgFlattenedSerializer, symbols, 2),
    DEMO_PARSER_FIELD(Message, CSvcMsgFlattenedSerializer, fields, 3),
    DEMO_PARSER_FIELD(Message, CSvcMsgFlattenedSerializer, coord_size_params, 4))

namespace {

// Membership tables over a range, built once from the member list.
template <size_t N>
struct MemberTable {
  // Value-initialised to false, so every id starts outside the set until a builder marks it.
  std::array<bool, N> member{};
};

// Index v - 101 maps 101 to slot 0 and 200 to slot 99, the last of the 100 slots. add marks both
// ends inclusively, so add(104, 107) sets slots 3 to 6.
constexpr MemberTable<100> base_user_messages() {
  MemberTable<100> t;  // 101 .. 200
  auto add = [&](int lo, int hi) {
    for (int v = lo; v <= hi; ++v) t.member[static_cast<size_t>(v - 101)] = true;
  };
  add(101, 101);
  add(104, 107);
  add(110, 111);
  add(113, 122);
  add(124, 125);
  add(128, 128);
  add(130, 132);
  add(134, 135);
  add(142, 146);
  add(148, 151);
  add(153, 170);
  add(200, 200);
  return t;
}

constexpr MemberTable<90> cstrike15_user_messages() {
  MemberTable<90> t;  // 301 .. 390
  for (auto& m : t.member) m = true;
  // Starts from all 90 ids from 301 to 390 and clears the listed exceptions: 311 is slot 10 and
  // 384 is slot 83.
  for (int v : {311, 337, 338, 342, 343, 344, 360, 377, 378, 382, 384}) t.member[static_cast<size_t>(v - 301)] = false;
  return t;
}

// Both tables are constexpr and so constant-initialised; try_from cannot read them before they are
// filled.
constexpr MemberTable<100> kBaseUser = base_user_messages();
constexpr MemberTable<90> kCstrike15User = cstrike15_user_messages();

}  // namespace

expected<EBaseUserMessages, UnknownEnumValue> EBaseUserMessages::try_from(int32_t v) {
  // The unsigned subtraction wraps any v below 101, negatives included, to a value far above 100,
  // so one bounds test rejects ids on both sides. For example, v = 100 gives 4294967295, while v =
  // 105 gives 4, a member.
  const uint32_t off = static_cast<uint32_t>(v) - 101u;
  if (off < kBaseUser.member.size() && kBaseUser.member[off]) return EBaseUserMessages{v};
  // An in-range id outside the set, such as 102, comes back as the error carrying its value.
  return unexpected(UnknownEnumValue{v});
}

}  // namespace demo_parser::common

namespace demo_parser::cs2 {

expected<ECstrike15UserMessages, common::UnknownEnumValue> ECstrike15UserMessages::try_from(int32_t v) {
  // Same wraparound test with base 301 and 90 slots: v = 390 gives 89, the last slot, and v = 391
  // gives 90 and is rejected.
  const uint32_t off = static_cast<uint32_t>(v) - 301u;
  if (off < common::kCstrike15User.member.size() && common::kCstrike15User.member[off])
    return ECstrike15UserMessages{v};
  return unexpected(common::UnknownEnumValue{v});
}

}  // namespace demo_parser::cs2
