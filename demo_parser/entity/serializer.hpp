#pragma once
// Flattened class serializers: the ordered fields of a network class, each with its parsed type, how it nests
// (its model) and how its value is read (its decoder), and the translation between field paths and dotted
// property names.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "demo_parser/entity/decoder.hpp"
#include "demo_parser/expected.hpp"
#include "demo_parser/stream/field_path.hpp"

namespace demo_parser::entity {

using stream::FieldPath;

// A parsed type text such as "CNetworkUtlVectorBase< CHandle< CBaseEntity > >", "char[128]" or "CFoo*".
struct FieldType {
  std::string base;
  std::shared_ptr<const FieldType> generic;
  int32_t count = 0;
  bool pointer = false;

  // FieldType::new. Fails only on texts no game sends: unbalanced "[" "]" or "<" ">", or nesting deeper than
  // kMaxGenericDepth.
  static expected<FieldType, std::string> parse(std::string_view text);
  static constexpr int kMaxGenericDepth = 32;
};

struct Serializer;

enum class FieldModel : uint8_t { Simple, FixedArray, VariableArray, VariableTable, FixedTable };

struct Field {
  FieldDecoder decoder;  // the field's own value (a length or a presence flag for vectors and tables)
  FieldModel model = FieldModel::Simple;
  FieldDecoder element_decoder;                 // VariableArray
  std::shared_ptr<const Serializer> serializer;  // VariableTable, FixedTable
  std::string var_name;
  std::shared_ptr<const FieldType> field_type;
  std::shared_ptr<const std::string> send_node;  // none when absent, empty or "(root)"

  // The send node and "." when there is one, then the field's name.
  void append_name(std::string& out) const;
  // Whether `text` at `pos` starts with this field's full name (send node, ".", name) or with its plain name; and
  // the length matched. Only the prefix is compared.
  std::pair<bool, size_t> name_match_len(std::string_view text, size_t pos) const;
};

// What resolving a field path needs of a field, packed together so that the field reader's inner loop touches one
// small array per serializer rather than every field's full record.
struct FieldHot {
  const FieldDecoder* decoder = nullptr;
  const FieldDecoder* element_decoder = nullptr;
  const FieldHot* nested = nullptr;  // the packed fields of the nested serializer (tables)
  uint32_t nested_count = 0;
  int32_t count = 0;
  FieldModel model = FieldModel::Simple;
};

struct Serializer {
  std::vector<std::shared_ptr<const Field>> fields;

  // The packed form of `fields`, made on first use (and again should the field list have changed).
  const std::vector<FieldHot>& hot() const {
    if (hot_.size() != fields.size()) [[unlikely]]
      make_hot();
    return hot_;
  }

  // Dotted name of a path, e.g. "m_iTeamNum", "m_vecX.0003", "m_pWeaponServices.m_hActiveWeapon", "t.0002.v".
  std::shared_ptr<const std::string> get_name(const FieldPath& path) const;
  // The path of a dotted name, or the name back when it does not resolve.
  expected<FieldPath, std::string> get_path(std::string_view name) const;

 private:
  // Filled through a shared, read-only serializer by the lookups above (parser thread only).
  // Looked up by view: a repeated lookup by name allocates nothing.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::unordered_map<std::string, FieldPath, NameHash, std::equal_to<>> name_to_path_;
  mutable std::unordered_map<FieldPath, std::shared_ptr<const std::string>, stream::FieldPathHash> path_to_name_;
  mutable std::vector<FieldHot> hot_;
  void make_hot() const;
};

// Element indexes of vectors and tables above this are not believed (no game vector comes near it); it bounds what
// one path can make an entity's field tree grow by.
inline constexpr uint32_t kMaxElementIndex = 16384;

}  // namespace demo_parser::entity
