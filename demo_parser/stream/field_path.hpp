#pragma once
// Field paths (the address of a value inside an entity's field tree) and the Huffman code of the 40 operations that
// edit one path into the next.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "demo_parser/stream/slice_reader.hpp"

namespace demo_parser::stream {

struct FieldPath {
  static constexpr uint32_t kMaxComponents = 7;

  // A new path sits just before field 0, so that a first increment reaches it.
  std::array<uint16_t, kMaxComponents> path{65535, 0, 0, 0, 0, 0, 0};
  uint32_t last = 0;  // index of the last component in use, 0 to 6

  uint16_t operator[](size_t i) const { return path[i]; }
  // Components 0 to last joined by "/", e.g. "3/0/12".
  std::string display() const;
  // The same path with the components beyond `last` (which carry no meaning) zeroed.
  FieldPath canonical() const {
    FieldPath p = *this;
    for (uint32_t i = last + 1; i < kMaxComponents; ++i) p.path[i] = 0;
    return p;
  }
  bool operator==(const FieldPath&) const = default;
};

struct FieldPathHash {
  size_t operator()(const FieldPath& p) const {
    uint64_t h = p.last * 0x9E3779B97F4A7C15ull;
    for (uint16_t c : p.path) h = (h ^ c) * 0x100000001B3ull;
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

inline constexpr uint32_t kFieldPathOps = 40;
inline constexpr uint32_t kFieldPathEnd = 39;

// The operation weights the code is built from (a weight of 0 counts as 1).
extern const std::array<uint32_t, kFieldPathOps> kFieldPathOpWeights;

// The Huffman tree over the operations: leaves 0 to 39, inner nodes 40 to 78 in creation order (78 is the root).
class FieldPathTree {
 public:
  static constexpr uint32_t kNodes = 2 * kFieldPathOps - 1;
  static constexpr uint32_t kRoot = kNodes - 1;

  FieldPathTree();

  bool is_leaf(uint32_t node) const { return node < kFieldPathOps; }
  uint32_t left(uint32_t node) const { return left_[node - kFieldPathOps]; }
  uint32_t right(uint32_t node) const { return right_[node - kFieldPathOps]; }
  uint32_t weight(uint32_t node) const { return weight_[node]; }

  struct DecodeEntry {
    uint8_t op = 0;
    uint8_t length = 0;  // 0: empty, walk the tree
  };
  using DecodeTable = std::array<DecodeEntry, 256>;

  // Every table index whose low `depth` bits equal the code of a leaf at depth 8 or less gets that leaf.
  void fill_decode_table(DecodeTable& table, uint32_t node, uint32_t code, uint32_t depth) const;

  // The code of an operation as its bits in reading order (test and writer use).
  struct Code {
    uint32_t bits = 0;  // bit k is the k-th bit read
    uint32_t length = 0;
  };
  Code code_of(uint32_t op) const;

 private:
  std::array<uint32_t, kNodes> weight_{};
  std::array<uint32_t, kFieldPathOps - 1> left_{};
  std::array<uint32_t, kFieldPathOps - 1> right_{};
};

class FieldPathCodec {
 public:
  FieldPathCodec();

  // The next operation: one table lookup for codes of 8 bits or fewer, a walk of the tree for the rare ones.
  uint32_t read_op(SliceReader& r) const {
    const FieldPathTree::DecodeEntry e = table_[r.peek_bits(8)];
    if (e.length) [[likely]] {
      r.skip_bits(e.length);
      return e.op;
    }
    return walk(r);
  }

  const FieldPathTree& tree() const { return *tree_; }
  const FieldPathTree::DecodeTable& table() const { return table_; }

 private:
  uint32_t walk(SliceReader& r) const;

  std::shared_ptr<const FieldPathTree> tree_;
  FieldPathTree::DecodeTable table_{};
};

// The variable-length integer of path operations: prefixes 1, 01, 001, 0001, 0000 select 2, 4, 10, 17 or 31 bits.
inline uint32_t read_ubit_var_fp(SliceReader& r) {
  if (r.read_bool()) return static_cast<uint32_t>(r.read_bits(2));
  if (r.read_bool()) return static_cast<uint32_t>(r.read_bits(4));
  if (r.read_bool()) return static_cast<uint32_t>(r.read_bits(10));
  if (r.read_bool()) return static_cast<uint32_t>(r.read_bits(17));
  return static_cast<uint32_t>(r.read_bits(31));
}

// Applies operation `op` (0 to 38) to `p`, reading its arguments. False when the operation would take the path
// outside its 7 components (the data is malformed); the path is then unspecified.
bool apply_field_path_op(uint32_t op, FieldPath& p, SliceReader& r);

}  // namespace demo_parser::stream
