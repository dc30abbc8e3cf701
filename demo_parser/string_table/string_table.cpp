/*
 * Implements string tables: reading a key as a class id, lookup by name, and StringTable::parse,
 * which reads an entry stream bit by bit and applies each entry to the rows. Each entry gives a
 * row index, an optional key, possibly built from a prefix of one of the last 32 keys, and an
 * optional value that may be snappy-compressed; values in the instancebaseline table are also
 * stored as baselines.
 */
#include "demo_parser/string_table/string_table.hpp"

#include <algorithm>
#include <climits>

#include "demo_parser/stream/slice_reader.hpp"
#include "demo_parser/stream/snappy.hpp"
#include "demo_parser/stream/utf8.hpp"

namespace demo_parser::string_table {

int32_t class_id_of_key(std::string_view key) {
  bool negative = false;
  if (!key.empty() && (key.front() == '+' || key.front() == '-')) {
    negative = key.front() == '-';
    key.remove_prefix(1);
  }
  if (key.empty()) return -1;
  int64_t v = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
    // Stops before v can overflow; 2^31 itself passes so that -2147483648 reaches INT32_MIN, while
    // +2147483648 fails the range check below.
    if (v > int64_t{1} << 31) return -1;
  }
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return -1;
  return static_cast<int32_t>(v);
}

expected<StringTable*, StringTableError> StringTables::get_by_name_mut(const std::string& name) {
  auto it = by_name.find(name);
  if (it == by_name.end()) return unexpected(StringTableError{StringTableError::Kind::NotFoundByName, 0, name});
  return &tables[it->second];
}

const StringTable* StringTables::get_by_name(const std::string& name) const {
  auto it = by_name.find(name);
  return it == by_name.end() ? nullptr : &tables[it->second];
}

ParseResult<std::vector<int32_t>> StringTable::parse(BaselineContainer& baselines, std::span<const uint8_t> data,
                                                     int32_t n) {
  std::vector<int32_t> touched;
  if (n < 1 || name == "decalprecache") return touched;
  const bool is_baseline = name == "instancebaseline";
  stream::SliceReader r(data);
  // Every entry takes at least three bits, so a count beyond what the data can hold is not believed.
  const uint64_t limit = std::min<uint64_t>(static_cast<uint64_t>(n), r.bits_left() / 3 + 1);
  touched.reserve(static_cast<size_t>(std::min<uint64_t>(limit, 4096)));
  // Starting at -1, a first entry with the increment flag writes row 0; otherwise the step is the
  // varint plus 2, e.g. from 4 with varint 3 to 9.
  int32_t index = -1;
  uint32_t keys_read = 0;
  std::string key;
  stream::ByteBuffer decompressed;
  for (uint64_t e = 0; e < limit; ++e) {
    // Index arithmetic wraps as 32-bit on purpose; a negative index addresses no row.
    if (r.read_bool()) {
      index = static_cast<int32_t>(static_cast<uint32_t>(index) + 1u);
    } else {
      index = static_cast<int32_t>(static_cast<uint32_t>(index) + r.read_var_u32() + 2u);
    }

    const bool has_key = r.read_bool();
    if (has_key) {
      if (r.read_bool()) {
        const uint32_t p = static_cast<uint32_t>(r.read_bits(5));
        const uint32_t l = static_cast<uint32_t>(r.read_bits(5));
        // p picks a slot directly while at most 32 keys have been read, else counts from the
        // oldest; l bytes of that key are kept, and the key is the suffix alone when the slot
        // holds fewer.
        const uint32_t slot = keys_read <= kHistory ? p : (p + keys_read) % kHistory;
        const std::string_view suffix = r.read_cstring_raw();
        key.clear();
        if (keys_read >= slot && key_history[slot].size() >= l) key.assign(key_history[slot], 0, l);
        key.append(suffix);
        // A prefix may cut a character of the history text in two; keys stay valid text.
        if (!stream::valid_utf8(key)) key = stream::lossy_utf8(std::string_view(key));
      } else {
        r.read_cstring_into(key);
      }
      // The history is a ring: the 33rd key overwrites slot 0.
      key_history[keys_read % kHistory] = key;
      ++keys_read;
    }

    SharedBytes value;
    if (r.read_bool()) {
      if (user_data_fixed_size) {
        value = std::make_shared<const stream::Bytes>(r.read_bits_as_bytes(static_cast<uint32_t>(user_data_size)));
      } else {
        // The compressed flag is in the stream only when bit 0 of flags is set.
        const bool compressed = (flags & 1) ? r.read_bool() : false;
        const uint64_t size = using_varint_bitcounts ? r.read_ubit_var() : r.read_bits(17);
        stream::Bytes bytes = r.read_bits_as_bytes(8 * size);
        if (compressed) {
          auto ok = stream::snappy_decompress(bytes, decompressed);
          // Entries before the failing one have already changed the rows.
          if (!ok) return unexpected(ParserError::snappy(std::move(ok).error()));
          bytes.assign(decompressed.data(), decompressed.data() + decompressed.size());
        }
        value = std::make_shared<const stream::Bytes>(std::move(bytes));
      }
    }

    const bool row_exists = index >= 0 && static_cast<size_t>(index) < rows.size();
    if (is_baseline && value) {
      // Without a key of its own the entry takes the class id from the existing row's key; with
      // neither, no baseline is stored, even for a negative index.
      const std::string* id_key = has_key ? &key : (row_exists ? &rows[static_cast<size_t>(index)].key : nullptr);
      if (id_key) baselines.add_baseline(class_id_of_key(*id_key), value);
    }

    if (index < 0) continue;
    if (row_exists) {
      StringTableRow& row = rows[static_cast<size_t>(index)];
      if (has_key) row.key = key;
      // Replaced even when absent, so an entry without a value clears it; the key changes only
      // when the entry has one.
      row.value = std::move(value);
    } else {
      rows.push_back(StringTableRow{index, has_key ? key : std::string(), std::move(value)});
    }
    touched.push_back(index);
  }
  return touched;
}

}  // namespace demo_parser::string_table
