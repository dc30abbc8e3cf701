#include "demo_parser/entity/entity_layer.hpp"

#include "demo_parser/parser/core.hpp"

namespace demo_parser::entity {

// Serializers and entity decoding are not built yet: the send-tables payload is still checked to be a well-formed
// message, and packet entities change nothing.
ParseResult<> on_send_tables(ParserCore&, std::span<const uint8_t> payload) {
  auto tables = common::CDemoSendTables::decode(payload);
  if (!tables) return Unexpected(ParserError::protobuf_decode(std::move(tables).error()));
  return {};
}

ParseResult<> on_packet_entities(ParserCore&, const common::CSvcMsgPacketEntities&) { return {}; }

}  // namespace demo_parser::entity
