#include "demo_parser/entity/field_reader.hpp"

namespace demo_parser::entity {

const FieldDecoder* find_decoder(const Serializer& serializer, const stream::FieldPath& p) {
  const auto* hot = &serializer.hot();
  if (p.path[0] >= hot->size()) return nullptr;
  const FieldHot* f = &(*hot)[p.path[0]];
  const uint32_t last = p.last;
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
        hot = &f->serializer->hot();
        if (p.path[i + 1] >= hot->size()) return nullptr;
        f = &(*hot)[p.path[i + 1]];
        i += 1;
        break;
      }
      case FieldModel::VariableTable: {
        if (i == last) return f->decoder;
        if (p.path[i + 1] >= kMaxElementIndex) return nullptr;
        if (i + 1 == last) return f->decoder;
        hot = &f->serializer->hot();
        if (p.path[i + 2] >= hot->size()) return nullptr;
        f = &(*hot)[p.path[i + 2]];
        i += 2;
        break;
      }
    }
  }
}

bool FieldReader::read_fields(stream::SliceReader& r, const Serializer& serializer, FieldState& state) {
  stream::FieldPath fp;
  size_t n = 0;
  for (;;) {
    const uint32_t op = codec_.read_op(r);
    if (op == stream::kFieldPathEnd) break;
    if (n == kMaxPaths) return false;
    if (op < 4) [[likely]] {
      // The four commonest operations advance the last component by 1 to 4.
      fp.path[fp.last] = static_cast<uint16_t>(fp.path[fp.last] + op + 1);
    } else if (!stream::apply_field_path_op(op, fp, r)) {
      return false;
    }
    paths_[n++] = fp;
  }
  uint64_t budget = kGrowthBudget;
  for (size_t k = 0; k < n; ++k) {
    const stream::FieldPath& path = paths_[k];
    const FieldDecoder* decoder = find_decoder(serializer, path);
    if (!decoder) return false;
    std::optional<FieldValue>* slot = state.slot(path, budget);
    if (!slot) return false;
    if (!*slot) slot->emplace();
    decoder->decode_into(r, **slot);
  }
  return true;
}

}  // namespace demo_parser::entity
