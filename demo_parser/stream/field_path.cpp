/*
 * Builds the Huffman tree of field path operations from fixed weights, derives a 256-entry lookup
 * table for the short codes, and applies decoded operations to a FieldPath. FieldPathCodec builds
 * the tree once and fills its table from it; read_op uses the table and falls back to walk for
 * codes longer than 8 bits. apply_field_path_op reads its arguments from the same SliceReader, so
 * operation codes and arguments are consumed in stream order. Path edits stay within 7 components,
 * because the helpers refuse any push or pop that would leave them.
 */
#include "demo_parser/stream/field_path.hpp"

#include <queue>
#include <vector>

namespace demo_parser::stream {

// One weight per operation index, 40 in all; the zeros are raised to 1 in the tree constructor so
// every operation still gets a leaf.
const std::array<uint32_t, kFieldPathOps> kFieldPathOpWeights = {
    36271, 10334, 1375, 646, 4128, 35, 3,   521, 2942, 560, 471, 10530, 251, 0,   0,    0,   0,  0,   0,  0,
    0,     0,     0,    0,   0,    0,  310, 2,   0,    1837, 149, 300,  634, 0,   0,    1,   76, 271, 99, 25474};

std::string FieldPath::display() const {
  std::string out;
  // The kMaxComponents bound keeps a `last` beyond 6 from indexing past the array.
  for (uint32_t i = 0; i <= last && i < kMaxComponents; ++i) {
    if (i) out += '/';
    out += std::to_string(path[i]);
  }
  return out;
}

FieldPathTree::FieldPathTree() {
  struct Item {
    uint32_t weight;
    uint32_t node;
  };
  // Smaller weight first; between equal weights the larger node number first.
  const auto later = [](const Item& a, const Item& b) {
    if (a.weight != b.weight) return a.weight > b.weight;
    return a.node < b.node;
  };
  // The fixed tie rule decides the tree shape, and so the codes of equally weighted operations,
  // such as the many of weight 1.
  std::priority_queue<Item, std::vector<Item>, decltype(later)> queue(later);
  for (uint32_t op = 0; op < kFieldPathOps; ++op) {
    weight_[op] = kFieldPathOpWeights[op] ? kFieldPathOpWeights[op] : 1;
    queue.push({weight_[op], op});
  }
  // The 39 merges number the inner nodes 40 to 78, and the loop stops when only the root, 78,
  // remains.
  uint32_t next = kFieldPathOps;
  while (queue.size() > 1) {
    const Item a = queue.top();
    queue.pop();
    const Item b = queue.top();
    queue.pop();
    // The lighter node popped first becomes the left child, which a 0 bit selects; the second
    // becomes the right child, which a 1 bit selects.
    left_[next - kFieldPathOps] = a.node;
    right_[next - kFieldPathOps] = b.node;
    weight_[next] = a.weight + b.weight;
    queue.push({weight_[next], next});
    ++next;
  }
}

void FieldPathTree::fill_decode_table(DecodeTable& table, uint32_t node, uint32_t code, uint32_t depth) const {
  // Leaves deeper than 8 get no entries, so the slots sharing their first 8 bits keep length 0 and
  // read_op walks the tree for them.
  if (depth > 8) return;
  if (is_leaf(node)) {
    // Bits are read least significant first, so a code occupies the low `depth` bits of the peeked
    // byte and the higher bits can be anything. A 3-bit code 0b101, for example, fills indices 5,
    // 13, 21 up to 253, which is 32 slots.
    const uint32_t step = 1u << depth;
    for (uint32_t i = code; i < 256; i += step) table[i] = {static_cast<uint8_t>(node), static_cast<uint8_t>(depth)};
    return;
  }
  fill_decode_table(table, left(node), code, depth + 1);
  fill_decode_table(table, right(node), code | (1u << depth), depth + 1);
}

FieldPathTree::Code FieldPathTree::code_of(uint32_t op) const {
  // Depth-first search from the root; the tree has 79 nodes.
  struct Frame {
    uint32_t node;
    Code code;
  };
  std::vector<Frame> stack{{kRoot, {}}};
  while (!stack.empty()) {
    const Frame f = stack.back();
    stack.pop_back();
    if (is_leaf(f.node)) {
      if (f.node == op) return f.code;
      continue;
    }
    stack.push_back({left(f.node), {f.code.bits, f.code.length + 1}});
    stack.push_back({right(f.node), {f.code.bits | (1u << f.code.length), f.code.length + 1}});
  }
  // An op that is no leaf (40 or more) yields length 0.
  return {};
}

FieldPathCodec::FieldPathCodec() : tree_(std::make_shared<const FieldPathTree>()) {
  tree_->fill_decode_table(table_, FieldPathTree::kRoot, 0, 0);
}

uint32_t FieldPathCodec::walk(SliceReader& r) const {
  uint32_t node = FieldPathTree::kRoot;
  while (!tree_->is_leaf(node)) node = r.read_bool() ? tree_->right(node) : tree_->left(node);
  return node;
}

namespace {

// Arithmetic wraps at 16 bits: the initial 65535 becomes 0 on the first increment, and negative
// deltas cast to uint32 subtract.
inline void add(uint16_t& c, uint32_t v) { c = static_cast<uint16_t>(c + v); }

inline bool push(FieldPath& p, uint32_t v) {
  // Refuses when `last` is already 6 and leaves the path unchanged.
  if (p.last + 1 >= FieldPath::kMaxComponents) return false;
  ++p.last;
  p.path[p.last] = static_cast<uint16_t>(v);
  return true;
}

// A pop always keeps component 0; asking for more than `last` fails.
inline bool pop(FieldPath& p, uint32_t n) {
  if (n > p.last) return false;
  p.last -= n;
  return true;
}

// Counts from the file are checked against the room left before any loop runs.
inline bool room_for(const FieldPath& p, uint64_t n) { return p.last + n < FieldPath::kMaxComponents; }

template <class F>
void each_component(FieldPath& p, SliceReader& r, F&& amount) {
  // Each component reads one flag bit, and only a set flag reads an amount.
  for (uint32_t i = 0; i <= p.last; ++i)
    if (r.read_bool()) add(p.path[i], amount());
}

}  // namespace

bool apply_field_path_op(uint32_t op, FieldPath& p, SliceReader& r) {
  // `c` stays bound to the component that was last on entry, so operations that pop index
  // p.path[p.last] again.
  uint16_t& c = p.path[p.last];
  switch (op) {
    case 0:
      add(c, 1);
      return true;
    case 1:
      add(c, 2);
      return true;
    case 2:
      add(c, 3);
      return true;
    case 3:
      add(c, 4);
      return true;
    case 4:
      add(c, read_ubit_var_fp(r) + 5);
      return true;
    case 5:
      return push(p, 0);
    case 6:
      return push(p, read_ubit_var_fp(r));
    case 7:
      add(c, 1);
      return push(p, 0);
    case 8:
      add(c, 1);
      return push(p, read_ubit_var_fp(r));
    case 9:
      add(c, read_ubit_var_fp(r));
      return push(p, 0);
    case 10: {
      add(c, read_ubit_var_fp(r) + 2);
      return push(p, read_ubit_var_fp(r) + 1);
    }
    case 11:
      add(c, static_cast<uint32_t>(r.read_bits(3)) + 2);
      return push(p, static_cast<uint32_t>(r.read_bits(3)) + 1);
    case 12:
      add(c, static_cast<uint32_t>(r.read_bits(4)) + 2);
      return push(p, static_cast<uint32_t>(r.read_bits(4)) + 1);
    case 13:
      if (!room_for(p, 2)) return false;
      push(p, read_ubit_var_fp(r));
      return push(p, read_ubit_var_fp(r));
    case 14:
      if (!room_for(p, 2)) return false;
      push(p, static_cast<uint32_t>(r.read_bits(5)));
      return push(p, static_cast<uint32_t>(r.read_bits(5)));
    case 15:
      if (!room_for(p, 3)) return false;
      for (int k = 0; k < 3; ++k) push(p, read_ubit_var_fp(r));
      return true;
    case 16:
      if (!room_for(p, 3)) return false;
      for (int k = 0; k < 3; ++k) push(p, static_cast<uint32_t>(r.read_bits(5)));
      return true;
    case 17:
      if (!room_for(p, 2)) return false;
      add(c, 1);
      push(p, read_ubit_var_fp(r));
      return push(p, read_ubit_var_fp(r));
    case 18:
      if (!room_for(p, 2)) return false;
      add(c, 1);
      push(p, static_cast<uint32_t>(r.read_bits(5)));
      return push(p, static_cast<uint32_t>(r.read_bits(5)));
    case 19:
      if (!room_for(p, 3)) return false;
      add(c, 1);
      for (int k = 0; k < 3; ++k) push(p, read_ubit_var_fp(r));
      return true;
    case 20:
      if (!room_for(p, 3)) return false;
      add(c, 1);
      for (int k = 0; k < 3; ++k) push(p, static_cast<uint32_t>(r.read_bits(5)));
      return true;
    case 21:
    case 22:
    case 23:
    case 24: {
      // Ops 21 and 22 push two components, 23 and 24 push three; 22 and 24 read them as 5 bits.
      const uint32_t n = op == 21 || op == 22 ? 2 : 3;
      if (!room_for(p, n)) return false;
      add(c, r.read_ubit_var() + 2);
      const bool five = op == 22 || op == 24;
      for (uint32_t k = 0; k < n; ++k) push(p, five ? static_cast<uint32_t>(r.read_bits(5)) : read_ubit_var_fp(r));
      return true;
    }
    case 25: {
      // The count and the increment are read before the room check, so a refused op has already
      // consumed them.
      const uint32_t n = r.read_ubit_var();
      add(c, r.read_ubit_var());
      if (!room_for(p, n)) return false;
      for (uint32_t k = 0; k < n; ++k) push(p, read_ubit_var_fp(r));
      return true;
    }
    case 26: {
      each_component(p, r, [&] { return static_cast<uint32_t>(r.read_var_i32()) + 1; });
      const uint32_t n = r.read_ubit_var();
      if (!room_for(p, n)) return false;
      for (uint32_t k = 0; k < n; ++k) push(p, read_ubit_var_fp(r));
      return true;
    }
    case 27:
      if (!pop(p, 1)) return false;
      add(p.path[p.last], 1);
      return true;
    case 28:
      if (!pop(p, 1)) return false;
      add(p.path[p.last], read_ubit_var_fp(r) + 1);
      return true;
    case 29:
      // Ops 29 to 32 cut the path back to its first component and advance it.
      p.last = 0;
      add(p.path[0], 1);
      return true;
    case 30:
      p.last = 0;
      add(p.path[0], read_ubit_var_fp(r) + 1);
      return true;
    case 31:
      p.last = 0;
      add(p.path[0], static_cast<uint32_t>(r.read_bits(3)) + 1);
      return true;
    case 32:
      p.last = 0;
      add(p.path[0], static_cast<uint32_t>(r.read_bits(6)) + 1);
      return true;
    case 33:
      if (!pop(p, read_ubit_var_fp(r))) return false;
      add(p.path[p.last], 1);
      return true;
    case 34:
      if (!pop(p, read_ubit_var_fp(r))) return false;
      add(p.path[p.last], static_cast<uint32_t>(r.read_var_i32()));
      return true;
    case 35:
      if (!pop(p, read_ubit_var_fp(r))) return false;
      each_component(p, r, [&] { return static_cast<uint32_t>(r.read_var_i32()); });
      return true;
    case 36:
      each_component(p, r, [&] { return static_cast<uint32_t>(r.read_var_i32()); });
      return true;
    case 37:
      // Needs at least two components; it bumps the one before last without popping.
      if (p.last == 0) return false;
      add(p.path[p.last - 1], 1);
      return true;
    case 38:
      // A 4-bit value minus 7 gives deltas from -7 to 8; a value of 0 wraps and subtracts 7.
      each_component(p, r, [&] { return static_cast<uint32_t>(r.read_bits(4)) - 7u; });
      return true;
    // Op 39, the end marker, and any larger value land here and report failure.
    default:
      return false;
  }
}

}  // namespace demo_parser::stream
