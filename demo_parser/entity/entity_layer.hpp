#pragma once
// Where entity handling plugs into the parser. The run loop hands the send-tables command and, when an observer
// asked for PARSE_ENTITIES, every packet-entities message to these two steps; `EntityLayer` is the state they keep
// across packets (kept in the parser beside the context).
#include <cstdint>
#include <span>

#include "demo_parser/entity/field_reader.hpp"
#include "demo_parser/parser/error.hpp"
#include "demo_parser/proto/netmessages.hpp"

namespace demo_parser {
struct ParserCore;
}

namespace demo_parser::entity {

struct EntityLayer {
  FieldReader field_reader;
};

// Demo command 4: builds the serializers into context.serializers. Nothing is added when the message does not
// decode or does not hold together (a symbol or field index outside its list, a field introduced out of order, a
// type with unbalanced brackets, a vector type without an element type).
ParseResult<> on_send_tables(ParserCore& core, std::span<const uint8_t> payload);

// Network message 55: creates, updates and deletes entities and tells ENTITY_EVENTS observers.
ParseResult<> on_packet_entities(ParserCore& core, const common::CSvcMsgPacketEntities& msg);

}  // namespace demo_parser::entity
