/*
 * Applies string-table messages to the parser's context: a create builds and appends a new table,
 * an update changes an existing one found by index, and a snapshot rewrites the rows of tables
 * found by name. Create and update apply entry streams through StringTable::parse and then notify
 * observers with the touched row indices; the snapshot notifies no one. Values of the
 * instancebaseline table are passed on to the context's baseline container.
 */
#include "demo_parser/string_table/messages.hpp"

#include "demo_parser/parser/core.hpp"
#include "demo_parser/stream/snappy.hpp"

namespace demo_parser::string_table {

namespace {
std::span<const uint8_t> bytes_of(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
}  // namespace

ParseResult<> create_string_table(ParserCore& core, const common::CSvcMsgCreateStringTable& msg) {
  StringTables& tables = core.context.string_tables;
  StringTable table;
  table.name = msg.name.get();
  // Its index is its position once appended.
  table.index = static_cast<int32_t>(tables.tables.size());
  table.user_data_size = msg.user_data_size.get();
  table.flags = msg.flags.get();
  table.user_data_fixed_size = msg.user_data_fixed_size.get();
  table.using_varint_bitcounts = msg.using_varint_bitcounts.get();

  std::span<const uint8_t> data = bytes_of(msg.string_data.get());
  stream::ByteBuffer decompressed;
  if (msg.data_compressed.get()) {
    auto ok = stream::snappy_decompress(data, decompressed);
    if (!ok) return unexpected(ParserError::snappy(std::move(ok).error()));
    data = decompressed.view();
  }
  // Parsed before it is stored, so a failing stream adds no table.
  auto touched = table.parse(core.context.baselines, data, msg.num_entries.get());
  if (!touched) return unexpected(std::move(touched).error());

  // size() before the push is the new table's position; a repeated name points by_name at the
  // newest table.
  tables.by_name[table.name] = tables.tables.size();
  tables.tables.push_back(std::move(table));
  const StringTable& added = tables.tables.back();
  return core.notify(Interest::STRING_TABLE_EVENTS, [&](Observer& o) {
    return o.on_string_table(core.context, added, *touched);
  });
}

ParseResult<> update_string_table(ParserCore& core, const common::CSvcMsgUpdateStringTable& msg) {
  const int32_t id = msg.table_id.get();
  StringTable* table = core.context.string_tables.get_by_index(id);
  if (!table)
    return unexpected(ParserError::string_table(StringTableError{StringTableError::Kind::NotFoundById, id, {}}));
  // Update data goes to parse as it arrives, with no decompression step.
  auto touched = table->parse(core.context.baselines, bytes_of(msg.string_data.get()), msg.num_changed_entries.get());
  if (!touched) return unexpected(std::move(touched).error());
  return core.notify(Interest::STRING_TABLE_EVENTS, [&](Observer& o) {
    return o.on_string_table(core.context, *table, *touched);
  });
}

ParseResult<> dem_string_tables(ParserCore& core, const common::CDemoStringTables& msg) {
  for (const auto& t : msg.tables) {
    auto found = core.context.string_tables.get_by_name_mut(t.table_name.get());
    if (!found) return unexpected(ParserError::string_table(std::move(found).error()));
    StringTable& table = **found;
    const bool is_baseline = table.name == "instancebaseline";
    // Rows take the snapshot's order and count: row i gets index i, and rows past the snapshot's
    // end are dropped.
    table.rows.resize(t.items.size());
    for (size_t i = 0; i < t.items.size(); ++i) {
      const auto& item = t.items[i];
      StringTableRow& row = table.rows[i];
      row.index = static_cast<int32_t>(i);
      row.key = item.str.get();
      row.value = std::make_shared<const stream::Bytes>(item.data.get().begin(), item.data.get().end());
      if (is_baseline) {
        // A row without a key records its baseline under -1.
        const int32_t class_id = item.str.has_value() ? class_id_of_key(*item.str) : -1;
        core.context.baselines.add_baseline(class_id, row.value);
      }
    }
  }
  return {};
}

}  // namespace demo_parser::string_table
