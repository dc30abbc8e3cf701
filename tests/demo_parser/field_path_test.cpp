// The field-path Huffman code and operations, field reading with its limits, and the field-state tree.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "demo_parser/entity/field_reader.hpp"
#include "demo_parser/stream/field_path.hpp"
#include "support/demo_writer/demo_writer.hpp"

namespace demo_parser::entity {
namespace {

using demo_writer::BitWriter;
using demo_writer::FieldPathWriter;
using stream::FieldPath;

// Bit i of the code is read i-th, so the text lists the code in the order the reader takes its
// bits.
std::string code_text(const stream::FieldPathTree::Code& c) {
  std::string s;
  for (uint32_t i = 0; i < c.length; ++i) s += ((c.bits >> i) & 1) ? '1' : '0';
  return s;
}

TEST(FieldPathCode, CodesAreExactlyTheListedOnes) {
  const stream::FieldPathCodec codec;
  const auto& tree = codec.tree();
  uint32_t total = 0;
  // Operations of weight zero count as 1 here, so the root's weight shows that each of them still
  // has a leaf in the tree.
  for (uint32_t w : stream::kFieldPathOpWeights) total += w ? w : 1;
  EXPECT_EQ(tree.weight(stream::FieldPathTree::kRoot), total);
  const std::pair<uint32_t, const char*> listed[] = {{0, "0"},        {39, "10"},       {1, "1110"},
                                                     {11, "1111"},    {4, "11010"},     {8, "11000"},
                                                     {2, "110010"},   {29, "110011"},   {3, "11011111"}};
  // A few operations are checked against their exact codes, which fixes the tree's shape and not
  // just its code lengths.
  for (const auto& [op, code] : listed) EXPECT_EQ(code_text(tree.code_of(op)), code) << "op " << op;
  uint32_t longest = 0;
  for (uint32_t op = 0; op < stream::kFieldPathOps; ++op) {
    const uint32_t len = tree.code_of(op).length;
    longest = std::max(longest, len);
    // The set of operations with codes of eight bits or fewer is pinned exactly; each other
    // operation has a longer code.
    const bool short_code = len <= 8;
    const bool listed_short = op <= 4 || (op >= 7 && op <= 11) || op == 29 || op == 32 || op == 39;
    EXPECT_EQ(short_code, listed_short) << "op " << op;
  }
  EXPECT_EQ(longest, 17u);
}

TEST(FieldPathCode, EveryOperationRoundTripsThroughWriterAndReader) {
  const stream::FieldPathCodec codec;
  for (uint32_t op = 0; op < stream::kFieldPathOps; ++op) {
    // Followed by ones and zeros, so that both the table lookup and the tree walk see trailing bits.
    for (uint64_t tail : {0ull, ~0ull}) {
      BitWriter w;
      FieldPathWriter(w).op(op);
      // The code's length is taken before the tail is added, so the check below can see how many
      // bits the reader consumed.
      const uint64_t len = w.bit_count();
      w.bits(tail, 64);
      const std::string bytes = w.finish();
      stream::SliceReader r(bytes);
      EXPECT_EQ(codec.read_op(r), op);
      // The reader consumes exactly the code's bits, whatever tail follows them.
      EXPECT_EQ(bytes.size() * 8 - r.bits_left(), len) << "op " << op;
    }
  }
}

// c must hold at least one component; last is the index of the final one, so {3, 0, 12} gives last
// 2.
FieldPath make(std::vector<uint16_t> c) {
  FieldPath p;
  for (size_t i = 0; i < c.size(); ++i) p.path[i] = c[i];
  p.last = static_cast<uint32_t>(c.size() - 1);
  return p;
}

std::vector<uint16_t> components(const FieldPath& p) {
  return std::vector<uint16_t>(p.path.begin(), p.path.begin() + p.last + 1);
}

TEST(FieldPathOps, EffectsOnThePath) {
  struct Case {
    const char* name;
    std::vector<uint16_t> start;
    uint32_t op;
    std::function<void(BitWriter&)> args;
    std::vector<uint16_t> result;
  };
  const auto none = [](BitWriter&) {};
  // Worked cases from the table: op 0 turns {3} into {4}, op 27 turns {4, 9} into {5}, op 37 turns
  // {4, 9} into {5, 9}, and op 32 with 10 in six bits turns {2, 7} into {13}.
  const Case cases[] = {
      {"op 0", {3}, 0, none, {4}},
      {"op 3", {3}, 3, none, {7}},
      {"op 4", {3}, 4, [](BitWriter& w) { w.bits(1, 1).bits(1, 2); }, {9}},
      {"op 5", {3}, 5, none, {3, 0}},
      {"op 10", {5}, 10, [](BitWriter& w) { w.bits(1, 1).bits(0, 2).bits(1, 1).bits(0, 2); }, {7, 1}},
      {"op 11", {0}, 11, [](BitWriter& w) { w.bits(1, 1).bits(0, 1).bits(0, 1).bits(0, 1).bits(1, 1).bits(0, 1); },
       {3, 3}},
      {"op 16", {1}, 16, [](BitWriter& w) { w.bits(4, 5).bits(5, 5).bits(6, 5); }, {1, 4, 5, 6}},
      {"op 24", {1}, 24, [](BitWriter& w) { w.ubit_var(3).bits(1, 5).bits(2, 5).bits(3, 5); }, {6, 1, 2, 3}},
      {"op 25", {1}, 25, [](BitWriter& w) { w.ubit_var(2).ubit_var(4).bits(1, 1).bits(3, 2).bits(1, 1).bits(2, 2); },
       {5, 3, 2}},
      {"op 26", {1, 2}, 26,
       [](BitWriter& w) { w.bits(1, 1).var_i32(4).bits(0, 1).ubit_var(1).bits(1, 1).bits(1, 2); }, {6, 2, 1}},
      {"op 27", {4, 9}, 27, none, {5}},
      {"op 29", {2, 7, 7, 7}, 29, none, {3}},
      {"op 32", {2, 7}, 32, [](BitWriter& w) { w.bits(10, 6); }, {13}},
      {"op 34", {1, 2, 3}, 34, [](BitWriter& w) { w.bits(1, 1).bits(2, 2).var_i32(-1); }, {0}},
      {"op 36", {10, 20}, 36, [](BitWriter& w) { w.bits(0, 1).bits(1, 1).var_i32(-2); }, {10, 18}},
      {"op 37", {4, 9}, 37, none, {5, 9}},
      {"op 38 wraps", {5}, 38, [](BitWriter& w) { w.bits(1, 1).bits(0, 4); }, {65534}},
  };
  for (const auto& c : cases) {
    BitWriter w;
    c.args(w);
    const std::string bytes = w.finish();
    stream::SliceReader r(bytes);
    FieldPath p = make(c.start);
    ASSERT_TRUE(stream::apply_field_path_op(c.op, p, r)) << c.name;
    EXPECT_EQ(components(p), c.result) << c.name;
    // Each argument bit written is consumed, so only the padding of the last byte is left.
    EXPECT_EQ(r.bits_left(), bytes.size() * 8 - w.bit_count()) << c.name << ": every argument bit is read";
  }
}

TEST(FieldPathOps, OperationsThatLeaveTheSevenComponentsAreMalformed) {
  struct Case {
    const char* name;
    std::vector<uint16_t> start;
    uint32_t op;
    std::function<void(BitWriter&)> args;
  };
  const auto none = [](BitWriter&) {};
  const Case cases[] = {
      {"push at 7", {0, 0, 0, 0, 0, 0, 0}, 5, none},
      {"three pushes at 5", {0, 0, 0, 0, 0}, 15, none},
      {"pop below one", {1}, 27, none},
      {"pop fp beyond", {1, 2}, 33, [](BitWriter& w) { w.bits(1, 1).bits(2, 2); }},
      {"op 37 on one component", {3}, 37, none},
      // A push count of 2^32 - 1 is refused before any loop runs.
      {"op 25 huge count", {1}, 25, [](BitWriter& w) { w.ubit_var(0xFFFFFFFFu).ubit_var(0); }},
      {"op 26 huge count", {1}, 26, [](BitWriter& w) { w.bits(0, 1).ubit_var(0xFFFFFFFFu); }},
  };
  for (const auto& c : cases) {
    BitWriter w;
    c.args(w);
    const std::string bytes = w.finish();
    stream::SliceReader r(bytes);
    FieldPath p = make(c.start);
    EXPECT_FALSE(stream::apply_field_path_op(c.op, p, r)) << c.name;
  }
}

TEST(FieldPath, DisplayText) {
  // Components are joined by "/"; a default path shows the single component 65535.
  EXPECT_EQ(make({3, 0, 12}).display(), "3/0/12");
  EXPECT_EQ(FieldPath().display(), "65535");
}

// Serializer: 0 a Simple uint32, 1 a fixed array int32[3], 2 a vector of uint8, 3 a pointer table, 4 a vector table.
std::shared_ptr<Serializer> test_serializer() {
  // Makes a field with the given decoder and an empty field type.
  auto simple = [](const char* name, FieldDecoder::Kind k) {
    auto f = std::make_shared<Field>();
    f->var_name = name;
    f->decoder = FieldDecoder::of(k);
    f->field_type = std::make_shared<FieldType>();
    return f;
  };
  auto inner = std::make_shared<Serializer>();
  inner->fields = {simple("x", FieldDecoder::Kind::Unsigned32), simple("y", FieldDecoder::Kind::Boolean)};
  auto s = std::make_shared<Serializer>();
  auto a = simple("a", FieldDecoder::Kind::Unsigned32);
  auto fixed = simple("f", FieldDecoder::Kind::Signed32);
  // A fixed array of three elements, so index 3 is refused below.
  fixed->model = FieldModel::FixedArray;
  auto t = std::make_shared<FieldType>();
  t->count = 3;
  fixed->field_type = t;
  auto vec = simple("v", FieldDecoder::Kind::Unsigned32);
  // The vector's length is read with the field's Unsigned32 decoder, and its elements with the
  // Boolean element decoder.
  vec->model = FieldModel::VariableArray;
  vec->element_decoder = FieldDecoder::of(FieldDecoder::Kind::Boolean);
  auto ptr = simple("p", FieldDecoder::Kind::Boolean);
  // The pointer table's own value is its Boolean presence; its nested fields are those of the
  // inner serializer.
  ptr->model = FieldModel::FixedTable;
  ptr->serializer = inner;
  auto table = simple("t", FieldDecoder::Kind::Unsigned32);
  // The vector table's length uses Unsigned32, and each element holds the inner serializer's
  // fields.
  table->model = FieldModel::VariableTable;
  table->serializer = inner;
  s->fields = {a, fixed, vec, ptr, table};
  return s;
}

// Gives each path's value or "-" when the node is missing or holds no value, separated by
// semicolons.
std::string dump(const FieldState& state, const std::vector<std::vector<uint16_t>>& paths) {
  std::string out;
  for (const auto& p : paths) {
    const FieldState* n = state.get_state(make(p));
    out += (n && n->value) ? n->value->debug_text() : std::string("-");
    out += ";";
  }
  return out;
}

TEST(ReadFields, PathsThenValuesWithTheDecoderOfEachPath) {
  const auto s = test_serializer();
  BitWriter w;
  // All paths come first, up to the end operation, then one value for each path in the same order.
  demo_writer::write_paths(w, {{0}, {1, 2}, {2}, {2, 0}, {3}, {3, 1}, {4}, {4, 1}, {4, 1, 0}});
  w.var_u32(300);                  // a
  w.var_i32(-5);                   // f[2]
  w.var_u32(2);                    // v: the length, read with the field's own decoder
  w.boolean(true);                 // v[0]: the element decoder
  w.boolean(true);                 // p: presence
  w.boolean(true);                 // p.y
  w.var_u32(2);                    // t: length
  w.var_u32(9);                    // t[1]: a path ending at an element reads the length decoder
  w.var_u32(77);                   // t[1].x
  w.bits(0b1011, 4);               // what follows the entity
  const std::string bytes = w.finish();
  stream::SliceReader r(bytes);
  FieldReader reader;
  FieldState state;
  ASSERT_TRUE(reader.read_fields(r, *s, state));
  EXPECT_EQ(r.read_bits(4), 0b1011u);
  // {1, 0} was never written, so it shows "-".
  EXPECT_EQ(dump(state, {{0}, {1, 2}, {2}, {2, 0}, {3}, {3, 1}, {4}, {4, 1}, {4, 1, 0}, {1, 0}}),
            "Unsigned32(300);Signed32(-5);Unsigned32(2);Boolean(true);Boolean(true);Boolean(true);Unsigned32(2);"
            "Unsigned32(9);Unsigned32(77);-;");
}

TEST(ReadFields, MalformedDataIsRefused) {
  const auto s = test_serializer();
  struct Case {
    const char* name;
    std::vector<std::vector<uint16_t>> paths;
  };
  const Case cases[] = {
      {"field beyond the serializer", {{5}}},
      {"fixed array index at its count", {{1, 3}}},
      {"vector element at 16384", {{2, 16384}}},
      {"deeper than a simple field", {{0, 1}}},
      {"deeper than a vector", {{2, 0, 0}}},
      {"nested field beyond the table", {{3, 2}}},
      {"table element at 16384", {{4, 16384, 0}}},
      {"nested field beyond the table element", {{4, 0, 2}}},
  };
  FieldReader reader;
  for (const auto& c : cases) {
    BitWriter w;
    demo_writer::write_paths(w, c.paths);
    w.bits(0, 64);
    const std::string bytes = w.finish();
    stream::SliceReader r(bytes);
    FieldState state;
    EXPECT_FALSE(reader.read_fields(r, *s, state)) << c.name;
  }
  {
    // Data that ends before its end operation reads as a run of op 0 and reaches the path limit.
    const std::string bytes(4, '\0');
    stream::SliceReader r(bytes);
    FieldState state;
    EXPECT_FALSE(reader.read_fields(r, *s, state));
  }
  {
    // 8192 paths are allowed (they stay within a vector's elements); one more is not.
    for (uint32_t n : {8192u, 8193u}) {
      BitWriter w;
      FieldPathWriter fp(w);
      fp.path({2, 0});
      for (uint32_t i = 1; i < n; ++i) fp.op(0);
      fp.end();
      for (uint32_t i = 0; i < n; ++i) w.boolean(true);
      auto big = test_serializer();
      const_cast<FieldType&>(*big->fields[2]->field_type).count = 0;
      const std::string bytes = w.finish();
      stream::SliceReader r(bytes);
      FieldState state;
      // 8192 paths are read and 8193 are refused, so the limit counts paths.
      EXPECT_EQ(reader.read_fields(r, *big, state), n == 8192u) << n;
    }
  }
}

TEST(FieldStateTree, SetGetAndCopyOnWrite) {
  FieldState root;
  // Setting {2, 5} grows the root list to 3 and the list under index 2 to 6, just enough to hold
  // each index.
  root.set(make({2, 5}), FieldValue(uint32_t{1}));
  ASSERT_TRUE(root.children);
  EXPECT_EQ(root.children->size(), 3u);
  EXPECT_EQ((*root.children)[2].children->size(), 6u);
  // An index past a list's end gives null rather than growing it.
  EXPECT_EQ(root.get_state(make({2, 7})), nullptr);
  ASSERT_NE(root.get_state(make({2, 5})), nullptr);
  EXPECT_EQ(root.get_state(make({2, 5}))->value, FieldValue(uint32_t{1}));
  // The node on the way to {2, 5} exists but holds no value.
  EXPECT_FALSE(root.get_state(make({2}))->value.has_value());

  // Two copies of one baseline: a change in one leaves the other and the baseline alone.
  FieldState a = root, b = root;
  a.set(make({2, 5}), FieldValue(uint32_t{2}));
  b.set(make({0}), FieldValue(true));
  EXPECT_EQ(root.get_state(make({2, 5}))->value, FieldValue(uint32_t{1}));
  EXPECT_EQ(b.get_state(make({2, 5}))->value, FieldValue(uint32_t{1}));
  EXPECT_EQ(a.get_state(make({2, 5}))->value, FieldValue(uint32_t{2}));
  EXPECT_EQ(root.get_state(make({0}))->value, std::nullopt);
  // Unchanged subtrees stay shared.
  EXPECT_EQ(b.children->at(2).children, root.children->at(2).children);

  // The growth budget: new and copied nodes are charged; a set beyond it fails.
  FieldState c;
  uint64_t budget = 10;
  // This call fails but leaves c's root list of four, so the next call is charged only for the 21
  // entries under index 3.
  EXPECT_EQ(c.slot(make({3, 20}), budget), nullptr);
  budget = 30;
  EXPECT_NE(c.slot(make({3, 20}), budget), nullptr);
  EXPECT_EQ(budget, 30u - 21u);  // the root list of 4 was made by the first call
}

}  // namespace
}  // namespace demo_parser::entity
