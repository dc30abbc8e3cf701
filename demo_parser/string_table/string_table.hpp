#pragma once
// String tables (named tables of rows, each a key with an optional blob) and the instance baselines that the
// "instancebaseline" table carries per network class.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "demo_parser/entity/field_state.hpp"
#include "demo_parser/parser/error.hpp"
#include "demo_parser/stream/bits_reader.hpp"
#include "demo_parser/stream/byte_buffer.hpp"

namespace demo_parser::string_table {

using SharedBytes = std::shared_ptr<const stream::Bytes>;

// Raw baseline bytes per class id, and beside them the baselines the entity layer has decoded from them.
struct BaselineContainer {
  std::unordered_map<int32_t, SharedBytes> raw;
  std::unordered_map<int32_t, entity::FieldState> parsed;

  // A decoded baseline is dropped with the bytes it came from, so an entity created afterwards starts from the new
  // values rather than stale ones.
  void add_baseline(int32_t class_id, SharedBytes bytes) {
    raw[class_id] = std::move(bytes);
    parsed.erase(class_id);
  }
  const SharedBytes* find(int32_t class_id) const {
    auto it = raw.find(class_id);
    return it == raw.end() ? nullptr : &it->second;
  }
};

struct StringTableRow {
  int32_t index = 0;  // the index the row was written under
  std::string key;
  SharedBytes value;  // none when null
};

struct StringTable {
  static constexpr size_t kHistory = 32;

  std::string name;
  int32_t index = 0;
  std::vector<StringTableRow> rows;
  std::array<std::string, kHistory> key_history;
  int32_t user_data_size = 0;
  int32_t flags = 0;
  bool user_data_fixed_size = false;
  bool using_varint_bitcounts = false;

  // Applies an entry stream of n entries; returns the row indices touched, in entry order.
  ParseResult<std::vector<int32_t>> parse(BaselineContainer& baselines, std::span<const uint8_t> data, int32_t n);
};

struct StringTables {
  std::vector<StringTable> tables;  // position = table index
  std::unordered_map<std::string, size_t> by_name;

  expected<StringTable*, StringTableError> get_by_name_mut(const std::string& name);
  const StringTable* get_by_name(const std::string& name) const;
  StringTable* get_by_index(int32_t index) {
    return index >= 0 && static_cast<size_t>(index) < tables.size() ? &tables[static_cast<size_t>(index)] : nullptr;
  }
  const StringTable* get_by_index(int32_t index) const {
    return const_cast<StringTables*>(this)->get_by_index(index);
  }
};

// A row key read as a class id: optional sign then decimal digits within 32 bits, else -1.
int32_t class_id_of_key(std::string_view key);

}  // namespace demo_parser::string_table
