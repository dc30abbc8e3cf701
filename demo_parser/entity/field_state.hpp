#pragma once
// The tree of an entity's field values: the value of path p sits at root.children[p0]...children[p_last]. Copies
// share their child lists; a shared list is copied before it is changed (copy on write), so entities created from
// one baseline share everything they have not changed.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "demo_parser/entity/field_value.hpp"
#include "demo_parser/stream/field_path.hpp"

namespace demo_parser::entity {

class FieldState {
 public:
  std::optional<FieldValue> value;
  std::shared_ptr<std::vector<FieldState>> children;

  // The node at a path, or null when the tree does not reach it (its value may be empty).
  const FieldState* get_state(const stream::FieldPath& path) const;

  // Stores a value at a path, creating the nodes on the way.
  void set(const stream::FieldPath& path, FieldValue v);

  // The value slot at a path, creating the nodes on the way and copying shared lists, each new or copied node
  // charged to `budget`; null (with the tree still well-formed) when the budget does not cover them.
  std::optional<FieldValue>* slot(const stream::FieldPath& path, uint64_t& budget) {
    // The common case, inline: every list on the way is this tree's own and already reaches the index.
    if (path.last >= stream::FieldPath::kMaxComponents) [[unlikely]]
      return slot_slow(path, budget);
    FieldState* node = this;
    for (uint32_t k = 0; k <= path.last; ++k) {
      const uint16_t i = path.path[k];
      const auto& list = node->children;
      if (!list || i >= list->size() || list.use_count() != 1) [[unlikely]]
        return slot_slow(path, budget);
      node = &(*list)[i];
    }
    return &node->value;
  }

 private:
  std::optional<FieldValue>* slot_slow(const stream::FieldPath& path, uint64_t& budget);
};

}  // namespace demo_parser::entity
