#include "demo_parser/entity/field_reader.hpp"

namespace demo_parser::entity {

namespace {

const FieldDecoder* resolve(const FieldHot* top, size_t top_count, const stream::FieldPath& p) {
  if (p.path[0] >= top_count) return nullptr;
  const FieldHot* f = &top[p.path[0]];
  const uint32_t last = p.last;
  if (last == 0) [[likely]]
    return f->decoder;  // a path of one component ends at the field's own value, whatever its model
  uint32_t i = 0;
  for (;;) {
    switch (f->model) {
      case FieldModel::Simple:
        return i == last ? f->decoder : nullptr;
      case FieldModel::FixedArray:
        if (i == last) return f->decoder;
        if (i + 1 == last && static_cast<int64_t>(p.path[i + 1]) < f->count) return f->decoder;
        return nullptr;
      case FieldModel::VariableArray:
        if (i == last) return f->decoder;
        if (i + 1 == last && p.path[i + 1] < kMaxElementIndex) return f->element_decoder;
        return nullptr;
      case FieldModel::FixedTable: {
        if (i >= last) return f->decoder;
        if (p.path[i + 1] >= f->nested_count) return nullptr;
        f = &f->nested[p.path[i + 1]];
        i += 1;
        break;
      }
      case FieldModel::VariableTable: {
        if (i == last) return f->decoder;
        if (p.path[i + 1] >= kMaxElementIndex) return nullptr;
        if (i + 1 == last) return f->decoder;
        if (p.path[i + 2] >= f->nested_count) return nullptr;
        f = &f->nested[p.path[i + 2]];
        i += 2;
        break;
      }
    }
  }
}

}  // namespace

const FieldDecoder* find_decoder(const Serializer& serializer, const stream::FieldPath& p) {
  const auto& hot = serializer.hot();
  return resolve(hot.data(), hot.size(), p);
}

namespace {

// The path being edited lives in two registers (components 0-3, components 4-6) rather than in memory: updating one
// 16-bit component in memory and then copying the whole path out stalls on store forwarding in the innermost loop.
struct PackedPath {
  uint64_t lo = 0xFFFF;  // a new path: component 0 is 65535
  uint64_t hi = 0;
  uint32_t last = 0;

  void advance(uint32_t d) {
    const uint32_t sh = (last & 3) * 16;
    const uint64_t m = uint64_t{0xFFFF} << sh;
    if (last < 4) {
      lo = (lo & ~m) | ((lo + (uint64_t{d} << sh)) & m);
    } else {
      hi = (hi & ~m) | ((hi + (uint64_t{d} << sh)) & m);
    }
  }
  void store(stream::FieldPath& p) const {
    for (int i = 0; i < 4; ++i) p.path[static_cast<size_t>(i)] = static_cast<uint16_t>(lo >> (16 * i));
    for (int i = 0; i < 3; ++i) p.path[static_cast<size_t>(4 + i)] = static_cast<uint16_t>(hi >> (16 * i));
    p.last = last;
  }
  void load(const stream::FieldPath& p) {
    lo = hi = 0;
    for (int i = 0; i < 4; ++i) lo |= uint64_t{p.path[static_cast<size_t>(i)]} << (16 * i);
    for (int i = 0; i < 3; ++i) hi |= uint64_t{p.path[static_cast<size_t>(4 + i)]} << (16 * i);
    last = p.last;
  }
};

}  // namespace

bool FieldReader::read_fields(stream::SliceReader& r, const Serializer& serializer, FieldState& state) {
  PackedPath fp;
  size_t n = 0;
  for (;;) {
    const uint32_t op = codec_.read_op(r);
    if (op == stream::kFieldPathEnd) break;
    if (n == kMaxPaths) return false;
    if (op < 4) [[likely]] {
      // The four commonest operations advance the last component by 1 to 4.
      fp.advance(op + 1);
    } else {
      stream::FieldPath p;
      fp.store(p);
      if (!stream::apply_field_path_op(op, p, r)) return false;
      fp.load(p);
    }
    fp.store(paths_[n++]);
  }
  uint64_t budget = kGrowthBudget;
  const auto& hot = serializer.hot();
  const FieldHot* top = hot.data();
  const size_t top_count = hot.size();
  for (size_t k = 0; k < n; ++k) {
    const stream::FieldPath& path = paths_[k];
    const FieldDecoder* decoder = resolve(top, top_count, path);
    if (!decoder) return false;
    std::optional<FieldValue>* slot = state.slot(path, budget);
    if (!slot) return false;
    if (!*slot) slot->emplace();
    decoder->decode_into(r, **slot);
  }
  return true;
}

}  // namespace demo_parser::entity
