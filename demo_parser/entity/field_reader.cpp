#include "demo_parser/entity/field_reader.hpp"

#include <algorithm>

namespace demo_parser::entity {

namespace {

[[gnu::always_inline]] inline const FieldDecoder* resolve(const FieldHot* top, size_t top_count, const stream::FieldPath& p) {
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

// The value kinds of the common fields, decoded in the reading loop itself so that the reader's register stays in
// machine registers; false for the kinds left to FieldDecoder::decode_into (texts, normals, rarer angle forms).
[[gnu::always_inline]] inline bool float_inline(const FieldDecoder& d, stream::SliceReader& r, float& out) {
  if (d.props.encoder) {
    switch (*d.props.encoder) {
      case FieldEncoder::Coord:
        out = r.read_coord();
        return true;
      case FieldEncoder::SimTime:
        out = static_cast<float>(r.read_var_u32()) / 30.0f;
        return true;
      case FieldEncoder::RuneTime:
        return false;
      default:
        break;
    }
  }
  if (d.props.bit_count == 32) {
    out = r.read_f32();
  } else {
    out = d.quantized.decode(r);
  }
  return true;
}

[[gnu::always_inline]] inline bool decode_inline(const FieldDecoder& d, stream::SliceReader& r, FieldValue& out) {
  auto& v = out.variant();
  using K = FieldDecoder::Kind;
  switch (d.kind) {
    case K::Boolean:
      v = r.read_bool();
      return true;
    case K::Signed32: {
      const uint32_t u = r.read_var_u32();
      v = static_cast<int32_t>((static_cast<int32_t>(u) >> 1) ^ static_cast<int32_t>(0u - (u & 1u)));
      return true;
    }
    case K::Unsigned8:
      if (d.props.encoder == FieldEncoder::Fixed8) return false;
      v = static_cast<uint8_t>(r.read_var_u32());
      return true;
    case K::Unsigned16:
      v = static_cast<uint16_t>(r.read_var_u32());
      return true;
    case K::Unsigned32:
      v = r.read_var_u32();
      return true;
    case K::QuantizedFloat:
      v = d.quantized.decode(r);
      return true;
    case K::Float32: {
      float f;
      if (!float_inline(d, r, f)) return false;
      v = f;
      return true;
    }
    case K::Vector: {
      if (d.dimension != 3 || d.props.encoder == FieldEncoder::Normal) return false;
      Vector3 a;
      for (auto& c : a)
        if (!float_inline(d, r, c)) return false;
      v = a;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

void FieldReader::grow_paths() {
  paths_.resize(std::min(kMaxPaths, std::max<size_t>(256, 2 * paths_.size())));
}

bool FieldReader::read_fields(stream::SliceReader& r, const Serializer& serializer, FieldState& state) {
  PackedPath fp;
  size_t n = 0;
  for (;;) {
    const uint32_t op = codec_.read_op(r);
    if (op == stream::kFieldPathEnd) break;
    if (n == paths_.size()) [[unlikely]] {
      if (n == kMaxPaths) return false;
      grow_paths();
    }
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
  // A working copy of the reader that no call outside this loop sees, so that the compiler can keep its register in
  // machine registers; `r` is brought up to date around the calls that read through it.
  stream::SliceReader local = r;
  for (size_t k = 0; k < n; ++k) {
    const stream::FieldPath& path = paths_[k];
    const FieldDecoder* decoder = resolve(top, top_count, path);
    std::optional<FieldValue>* slot = decoder ? state.slot(path, budget) : nullptr;
    if (!slot) {
      r = local;
      return false;
    }
    if (!*slot) slot->emplace();
    if (!decode_inline(*decoder, local, **slot)) {
      r = local;
      decoder->decode_into(r, **slot);
      local = r;
    }
  }
  r = local;
  return true;
}

}  // namespace demo_parser::entity
