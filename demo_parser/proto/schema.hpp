#pragma once
// The one way a message type is declared and its schema written.
//
//   struct CSvcMsgExample {
//     Opt<int32_t> tick;
//     DEMO_PARSER_MESSAGE(CSvcMsgExample);
//   };
//   DEMO_PARSER_SCHEMA(CSvcMsgExample, DEMO_PARSER_FIELD(Int32, CSvcMsgExample, tick, 1))
//
// A field's name in the schema (and in decode errors) is its member's name; the kind is a proto::Kind.
#include <cstdint>
#include <span>

#include "demo_parser/expected.hpp"
#include "demo_parser/proto/wire.hpp"

// In a message type: its schema, its decoder and member-wise equality.
#define DEMO_PARSER_MESSAGE(Name)                                                                    \
  static const ::demo_parser::proto::MessageSchema& schema();                                        \
  static ::demo_parser::expected<Name, ::demo_parser::proto::DecodeError> decode(                    \
      std::span<const uint8_t> b) {                                                                  \
    return ::demo_parser::proto::decode<Name>(b);                                                    \
  }                                                                                                  \
  bool operator==(const Name&) const = default

// One field: wire kind, message type, member, field number.
#define DEMO_PARSER_FIELD(K, Type, member, number) \
  ::demo_parser::proto::field<::demo_parser::proto::Kind::K, &Type::member>(number, #member)

// Defines Type::schema() over its fields.
#define DEMO_PARSER_SCHEMA(Type, ...)                                           \
  const ::demo_parser::proto::MessageSchema& Type::schema() {                   \
    static const ::demo_parser::proto::FieldSchema fields[] = {__VA_ARGS__};    \
    static const ::demo_parser::proto::MessageSchema s{#Type, fields};          \
    return s;                                                                   \
  }
