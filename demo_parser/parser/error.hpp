#pragma once
// Every failure of the parser, with its fixed texts.
#include <cstdint>
#include <string>
#include <variant>

#include "demo_parser/proto/demo.hpp"
#include "demo_parser/proto/wire.hpp"

namespace demo_parser {

struct StringTableError {
  enum class Kind { NotFoundById, NotFoundByName, EntryNotFound };
  Kind kind = Kind::NotFoundById;
  int32_t id = 0;  // table id or entry index
  std::string name;
  std::string text() const;
  bool operator==(const StringTableError&) const = default;
};

struct EntityError {
  enum class Kind { IndexNotFound, HandleNotFound, ClassIdNotFound, ClassNameNotFound, PropertyNotFound, FieldPathNotFound };
  Kind kind = Kind::IndexNotFound;
  int64_t number = 0;        // index, handle or class id
  std::string name;          // class name, property name or field name
  std::string class_name;    // PropertyNotFound
  std::string path;          // PropertyNotFound: the field path's display text
  std::string text() const;
  bool operator==(const EntityError&) const = default;
};

struct GameEventError {
  enum class Kind { UnknownKey, Conversion };
  Kind kind = Kind::UnknownKey;
  std::string key_or_source;  // the key name, or the source value's text
  std::string target;         // Conversion: the target type name
  std::string text() const;
  bool operator==(const GameEventError&) const = default;
};

struct FieldValueError {
  std::string source;
  std::string target;
  std::string text() const { return "Cannot convert " + source + " into " + target; }
  bool operator==(const FieldValueError&) const = default;
};

class ParserError {
 public:
  enum class Kind {
    ProtobufDecode,
    UnknownEnumValue,
    Snappy,
    StringTableError,
    ClassNotFound,
    EntityError,
    FieldValueError,
    GameEventError,
    ObserverError,
    WrongFileInfoOffset,
    MissingRewriteState,
    UnsupportedDemo,
    Io,
    MalformedEntityData,
  };

  static ParserError protobuf_decode(proto::DecodeError e);
  static ParserError unknown_enum_value(common::UnknownEnumValue v);
  static ParserError snappy(std::string text);
  static ParserError string_table(StringTableError e);
  static ParserError class_not_found_id(int32_t id);
  static ParserError class_not_found_name(std::string name);
  static ParserError entity(EntityError e);
  static ParserError field_value(FieldValueError e);
  static ParserError game_event(GameEventError e);
  static ParserError observer(std::string text);
  static ParserError wrong_file_info_offset();
  static ParserError missing_rewrite_state(uint32_t table);
  static ParserError unsupported_demo();
  static ParserError io(std::string text);
  // Entity data (or an instance baseline) that does not fit its class's serializer.
  static ParserError malformed_entity_data(const std::string& class_name);

  Kind kind() const { return kind_; }
  // The display text.
  const std::string& text() const { return text_; }
  // The nested error of the variants that carry one (DecodeError, StringTableError, EntityError, GameEventError,
  // FieldValueError); std::monostate otherwise.
  using Detail =
      std::variant<std::monostate, proto::DecodeError, StringTableError, EntityError, GameEventError, FieldValueError>;
  const Detail& detail() const { return detail_; }

 private:
  ParserError(Kind k, std::string text, Detail d = {}) : kind_(k), text_(std::move(text)), detail_(std::move(d)) {}
  Kind kind_;
  std::string text_;
  Detail detail_;
};

template <class T = void>
using ParseResult = expected<T, ParserError>;

}  // namespace demo_parser
