/*
 * Formats the display text of each error kind and implements the ParserError factories, each
 * fixing one Kind. Factories for errors that carry a nested error take its text first and then
 * move the error into the detail.
 */
#include "demo_parser/parser/error.hpp"

namespace demo_parser {

// id holds a table id or an entry index. EntryNotFound shows both the index and the name, e.g.
// index 5 with name "x" ends in "index 5 (x)".
std::string StringTableError::text() const {
  switch (kind) {
    case Kind::NotFoundById:
      return "String table not found for the given id " + std::to_string(id);
    case Kind::NotFoundByName:
      return "String table not found for the given name " + name;
    case Kind::EntryNotFound:
      return "String table entry not found for the given index " + std::to_string(id) + " (" + name + ")";
  }
  return {};
}

// number prints as the index, handle or class id, depending on the kind. PropertyNotFound also
// shows the class name and the path text.
std::string EntityError::text() const {
  switch (kind) {
    case Kind::IndexNotFound:
      return "No entities found at index " + std::to_string(number);
    case Kind::HandleNotFound:
      return "No entities found for handle " + std::to_string(number);
    case Kind::ClassIdNotFound:
      return "No entities found for class with id " + std::to_string(number);
    case Kind::ClassNameNotFound:
      return "No entities found for class with name " + name;
    case Kind::PropertyNotFound:
      return "No property found for name " + name + " (Class: " + class_name + ", FieldPath: " + path + ")";
    case Kind::FieldPathNotFound:
      return "No field path for given name " + name;
  }
  return {};
}

// Any kind other than UnknownKey is formatted as a conversion.
std::string GameEventError::text() const {
  if (kind == Kind::UnknownKey) return "Unknown key: " + key_or_source;
  return "Conversion error: " + key_or_source + " -> " + target;
}

// The text is read before e is moved into the detail; reading it afterwards would use a moved-from
// object.
ParserError ParserError::protobuf_decode(proto::DecodeError e) {
  std::string t = e.text();
  return {Kind::ProtobufDecode, std::move(t), std::move(e)};
}
// Only the text is kept; the detail stays std::monostate.
ParserError ParserError::unknown_enum_value(common::UnknownEnumValue v) { return {Kind::UnknownEnumValue, v.text()}; }
ParserError ParserError::snappy(std::string text) { return {Kind::Snappy, std::move(text)}; }
ParserError ParserError::string_table(StringTableError e) {
  std::string t = e.text();
  return {Kind::StringTableError, std::move(t), std::move(e)};
}
ParserError ParserError::class_not_found_id(int32_t id) {
  return {Kind::ClassNotFound, "Class not found for the given id " + std::to_string(id)};
}
ParserError ParserError::class_not_found_name(std::string name) {
  return {Kind::ClassNotFound, "Class not found for the given name " + name};
}
ParserError ParserError::entity(EntityError e) {
  std::string t = e.text();
  return {Kind::EntityError, std::move(t), std::move(e)};
}
ParserError ParserError::field_value(FieldValueError e) {
  std::string t = e.text();
  return {Kind::FieldValueError, std::move(t), std::move(e)};
}
ParserError ParserError::game_event(GameEventError e) {
  std::string t = e.text();
  return {Kind::GameEventError, std::move(t), std::move(e)};
}
ParserError ParserError::observer(std::string text) { return {Kind::ObserverError, std::move(text)}; }
ParserError ParserError::wrong_file_info_offset() { return {Kind::WrongFileInfoOffset, "Wrong CDemoFileInfo offset"}; }
ParserError ParserError::missing_rewrite_state(uint32_t table) {
  return {Kind::MissingRewriteState, "Missing rewrite state for string table " + std::to_string(table)};
}
ParserError ParserError::unsupported_demo() { return {Kind::UnsupportedDemo, "Supports only Source 2 replays"}; }
// The given text is prefixed with "IO error: ".
ParserError ParserError::io(std::string text) { return {Kind::Io, "IO error: " + text}; }
// The class name appears only in the text; no detail is kept.
ParserError ParserError::malformed_entity_data(const std::string& class_name) {
  return {Kind::MalformedEntityData, "Malformed entity data for class " + class_name};
}

}  // namespace demo_parser
