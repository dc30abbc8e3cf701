/*
 * Looks up and creates nodes in the field-value tree, one child index per path component. The slow
 * path copies any list shared with another tree and grows short lists, charging every node it
 * makes against a budget. It checks each charge before changing anything.
 */
#include "demo_parser/entity/field_state.hpp"

#include <limits>

namespace demo_parser::entity {

const FieldState* FieldState::get_state(const stream::FieldPath& path) const {
  const FieldState* node = this;
  // Stops after at most kMaxComponents components, even when path.last is larger.
  for (uint32_t k = 0; k <= path.last && k < stream::FieldPath::kMaxComponents; ++k) {
    const uint16_t i = path.path[k];
    if (!node->children || node->children->size() <= i) return nullptr;
    node = &(*node->children)[i];
  }
  return node;
}

void FieldState::set(const stream::FieldPath& path, FieldValue v) {
  // With the largest possible budget, no single path can exhaust it, so slot never returns null
  // here.
  uint64_t unlimited = std::numeric_limits<uint64_t>::max();
  *slot(path, unlimited) = std::move(v);
}

std::optional<FieldValue>* FieldState::slot_slow(const stream::FieldPath& path, uint64_t& budget) {
  FieldState* node = this;
  for (uint32_t k = 0; k <= path.last && k < stream::FieldPath::kMaxComponents; ++k) {
    const uint16_t i = path.path[k];
    auto& list = node->children;
    if (!list) {
      // A missing list costs index plus one. For example, index 3 creates 4 nodes and takes 4 from
      // the budget.
      if (budget < uint64_t{i} + 1) return nullptr;
      budget -= uint64_t{i} + 1;
      list = std::make_shared<std::vector<FieldState>>(size_t{i} + 1);
    } else {
      // A list shared with another tree is copied whole, and its full size is charged, before it
      // is written.
      if (list.use_count() > 1) {
        if (budget < list->size()) return nullptr;
        budget -= list->size();
        list = std::make_shared<std::vector<FieldState>>(*list);
      }
      if (list->size() <= i) {
        const uint64_t grow = uint64_t{i} + 1 - list->size();
        if (budget < grow) return nullptr;
        budget -= grow;
        list->resize(size_t{i} + 1);
      }
    }
    node = &(*list)[i];
  }
  return &node->value;
}

}  // namespace demo_parser::entity
