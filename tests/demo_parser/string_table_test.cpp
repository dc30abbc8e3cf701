#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "demo_parser/string_table/string_table.hpp"
#include "support/demo_writer/demo_writer.hpp"

namespace demo_parser::string_table {
namespace {

using demo_writer::BitWriter;
using demo_writer::Entry;
using demo_writer::TableShape;

std::span<const uint8_t> bytes(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::string str(const SharedBytes& b) { return b ? std::string(b->begin(), b->end()) : "<none>"; }

struct Fixture {
  StringTable table;
  BaselineContainer baselines;
  explicit Fixture(std::string name = "userinfo", TableShape shape = {}) {
    table.name = std::move(name);
    table.user_data_fixed_size = shape.fixed_size;
    table.user_data_size = static_cast<int32_t>(shape.user_data_size);
    table.flags = shape.flags;
    table.using_varint_bitcounts = shape.varint_bitcounts;
  }
  std::vector<int32_t> apply(const std::vector<Entry>& entries, int32_t n = -1, TableShape shape = {}) {
    const std::string data = demo_writer::entries(entries, shape);
    auto r = table.parse(baselines, bytes(data), n < 0 ? static_cast<int32_t>(entries.size()) : n);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r ? *r : std::vector<int32_t>{};
  }
};

TEST(StringTableEntries, IndexesKeysAndValues) {
  Fixture f;
  EXPECT_EQ(f.apply({{1, "a", {}, "1"}, {1, "b", {}, {}}, {1, "c", {}, "3"}}), (std::vector<int32_t>{0, 1, 2}));
  ASSERT_EQ(f.table.rows.size(), 3u);
  EXPECT_EQ(f.table.rows[2].key, "c");
  EXPECT_EQ(str(f.table.rows[0].value), "1");
  EXPECT_EQ(str(f.table.rows[1].value), "<none>");

  // An entry without a value clears the row's value; one without a key keeps the row's key.
  EXPECT_EQ(f.apply({{1, {}, {}, {}}}), (std::vector<int32_t>{0}));
  EXPECT_EQ(f.table.rows[0].key, "a");
  EXPECT_EQ(str(f.table.rows[0].value), "<none>");

  // Step coded as var_u32 3 -> index -1 + 3 + 2 = 4: two beyond the last row appends one row carrying index 4.
  EXPECT_EQ(f.apply({{5, "e", {}, "5"}}), (std::vector<int32_t>{4}));
  ASSERT_EQ(f.table.rows.size(), 4u);
  EXPECT_EQ(f.table.rows[3].index, 4);
  EXPECT_EQ(f.table.rows[3].key, "e");
}

TEST(StringTableEntries, KeyHistoryPrefixes) {
  Fixture f;
  f.apply({{1, "abcdefgh", {}, {}}, {1, "xyz", std::pair(0u, 3u), {}}, {1, "only", std::pair(1u, 31u), {}}});
  EXPECT_EQ(f.table.rows[1].key, "abcxyz");
  EXPECT_EQ(f.table.rows[2].key, "only");  // prefix longer than the history text is dropped
  EXPECT_EQ(f.table.key_history[0], "abcdefgh");
  EXPECT_EQ(f.table.key_history[1], "abcxyz");

  // A later stream: a prefix naming the slot about to be written (equal to the count of keys read) uses that slot's
  // text from the earlier stream; one naming a slot above the count is ignored.
  f.apply({{1, "Q", std::pair(0u, 3u), {}}, {1, "R", std::pair(2u, 2u), {}}});
  EXPECT_EQ(f.table.rows[0].key, "abcQ");
  EXPECT_EQ(f.table.rows[1].key, "R");

  // Past 32 keys the slot is taken relative to the count.
  Fixture g;
  std::vector<Entry> many;
  for (int i = 0; i < 33; ++i) many.push_back({1, "key" + std::to_string(i), {}, {}});
  many.push_back({1, "!", std::pair(0u, 4u), {}});  // slot (0 + 33) mod 32 = 1 holds "key1"
  g.apply(many);
  EXPECT_EQ(g.table.rows[33].key, "key1!");

  // A prefix that cuts a character in two still makes valid text.
  Fixture h;
  h.apply({{1, "\xC3\xA9t\xC3\xA9", {}, {}}, {1, "z", std::pair(0u, 1u), {}}});
  EXPECT_EQ(h.table.rows[1].key, "\xEF\xBF\xBDz");
}

TEST(StringTableEntries, ValueCodings) {
  // Fixed size of 10 bits: two bytes, the second holding 2 bits.
  const TableShape fixed{true, 10, 0, false};
  Fixture f("fixed", fixed);
  f.apply({{1, "k", {}, std::string("\xFF\xFF", 2)}}, -1, fixed);
  EXPECT_EQ(str(f.table.rows[0].value), std::string("\xFF\x03", 2));

  // Compressed values when flag bit 0 is set, sizes as ubit_var when asked.
  const TableShape flagged{false, 0, 1, true};
  Fixture c("c", flagged);
  const std::string big(300, 'v');
  c.apply({{1, "k", {}, big, true}, {1, "p", {}, "plain", false}}, -1, flagged);
  EXPECT_EQ(str(c.table.rows[0].value), big);
  EXPECT_EQ(str(c.table.rows[1].value), "plain");

  // A compressed value that is not a snappy block.
  BitWriter w;
  w.boolean(true).boolean(true).boolean(false).cstring("k").boolean(true).boolean(true).bits(2, 17).bytes("\xFF\xFF");
  const std::string data = w.finish();
  Fixture bad("bad", {false, 0, 1, false});
  auto r = bad.table.parse(bad.baselines, bytes(data), 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ParserError::Kind::Snappy);

  // A value size past the end: only what is there, nothing of the declared size allocated.
  BitWriter big_size;
  big_size.boolean(true).boolean(false).boolean(true).ubit_var(0xFFFFFFF0u).bytes("abc");
  const std::string d2 = big_size.finish();
  Fixture v("v", {false, 0, 0, true});
  auto r2 = v.table.parse(v.baselines, bytes(d2), 1);
  ASSERT_TRUE(r2.has_value());
  EXPECT_LE(v.table.rows[0].value->size(), 4u);
}

TEST(StringTableEntries, InstanceBaselines) {
  Fixture f("instancebaseline");
  f.apply({{1, "42", {}, "a"}, {1, "+7", {}, "b"}, {1, "-3", {}, "c"}, {1, "x1", {}, "d"}, {1, "", {}, "e"}});
  EXPECT_EQ(str(*f.baselines.find(42)), "a");
  EXPECT_EQ(str(*f.baselines.find(7)), "b");
  EXPECT_EQ(str(*f.baselines.find(-3)), "c");
  EXPECT_EQ(str(*f.baselines.find(-1)), "e");  // x1 and the empty key both give -1; the later wins
  // Rows and baselines share the bytes.
  EXPECT_EQ(f.table.rows[0].value.get(), f.baselines.find(42)->get());
  // An entry without a key takes the class id from the row it addresses.
  f.apply({{1, {}, {}, "a2"}});
  EXPECT_EQ(str(*f.baselines.find(42)), "a2");

  for (auto [key, id] : std::vector<std::pair<std::string, int32_t>>{
           {"0", 0}, {"2147483647", 2147483647}, {"-2147483648", -2147483648}, {"2147483648", -1}, {"+-1", -1},
           {"-", -1}, {"+", -1}, {"1 ", -1}, {"99999999999999999999", -1}}) {
    EXPECT_EQ(class_id_of_key(key), id) << key;
  }
}

TEST(StringTableEntries, CountsAndIndexesFromTheFileAreNotTrusted) {
  Fixture decal("decalprecache");
  EXPECT_TRUE(decal.apply({{1, "a", {}, {}}}, 500).empty());
  EXPECT_TRUE(decal.table.rows.empty());

  // Two billion entries declared over three bytes: bounded by the bits there are.
  Fixture f;
  const auto t0 = std::chrono::steady_clock::now();
  const auto touched = f.apply({{1, "a", {}, {}}}, INT32_MAX);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_LE(touched.size(), 20u);
  EXPECT_EQ(f.table.rows[0].key, "a");
  // Entries past the data read as zero bits: each advances the index by 2 with neither key nor value.
  ASSERT_GE(touched.size(), 3u);
  EXPECT_EQ(touched[1], 2);
  EXPECT_EQ(touched[2], 4);

  // The index wraps as a 32-bit number; a negative index changes no row.
  Fixture w;
  EXPECT_EQ(w.apply({{0x7FFFFFF2u, "huge", {}, {}}, {0x12u, "neg", {}, {}}, {1, "neg too", {}, {}}}),
            (std::vector<int32_t>{0x7FFFFFF1}));
  ASSERT_EQ(w.table.rows.size(), 1u);
  EXPECT_EQ(w.table.rows[0].index, 0x7FFFFFF1);
  EXPECT_EQ(w.table.rows[0].key, "huge");
}

TEST(StringTables, LookupByName) {
  StringTables t;
  auto missing = t.get_by_name_mut("x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "String table not found for the given name x");
  EXPECT_EQ((StringTableError{StringTableError::Kind::EntryNotFound, 3, "userinfo"}.text()),
            "String table entry not found for the given index 3 (userinfo)");
}

}  // namespace
}  // namespace demo_parser::string_table
