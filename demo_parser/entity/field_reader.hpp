#pragma once
// Reads one entity's field data (a list of Huffman-coded field paths closed by the end operation, then one value
// per path) and stores the values into the entity's field tree.
#include <cstdint>
#include <vector>

#include "demo_parser/entity/field_state.hpp"
#include "demo_parser/entity/serializer.hpp"
#include "demo_parser/stream/field_path.hpp"
#include "demo_parser/stream/slice_reader.hpp"

namespace demo_parser::entity {

class FieldReader {
 public:
  static constexpr size_t kMaxPaths = 8192;
  // New or copied tree nodes one call may make. A full create of the largest game class makes a few thousand; the
  // bound keeps one malformed update from growing a tree by more than a few megabytes.
  static constexpr uint64_t kGrowthBudget = 1 << 18;

  FieldReader() = default;

  // False when the data is malformed: a path operation that leaves the 7 components, more than 8192 paths, a path
  // that does not address a field of the serializer (or an element index out of range), or growth beyond the
  // budget. Values read before the fault stay stored.
  bool read_fields(stream::SliceReader& r, const Serializer& serializer, FieldState& state);

  const stream::FieldPathCodec& codec() const { return codec_; }

 private:
  // Grows with the longest path list read so far, up to kMaxPaths.
  void grow_paths();

  stream::FieldPathCodec codec_;
  std::vector<stream::FieldPath> paths_;
};

// The decoder of the value at `path`, or null when the path does not address a field of `serializer`.
const FieldDecoder* find_decoder(const Serializer& serializer, const stream::FieldPath& path);

}  // namespace demo_parser::entity
