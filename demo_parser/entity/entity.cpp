/*
 * Holds the class that empty slots share, the single empty entity, and property lookups. A lookup
 * by name resolves a field path through the entity's class serializer, then reads that path's node
 * in the entity's state.
 */
#include "demo_parser/entity/entity.hpp"

namespace demo_parser::entity {

const std::shared_ptr<const Class>& default_class() {
  static const std::shared_ptr<const Class> c =
      std::make_shared<const Class>(Class{std::string(), std::make_shared<const Serializer>(), 0});
  return c;
}

// One static entity is returned for every slot that was never written.
const Entity& EntitySlots::empty() {
  static const Entity e;
  return e;
}

expected<const FieldValue*, EntityError> Entity::get_property_by_name(std::string_view name) const {
  auto path = klass->serializer->get_path(name);
  if (!path) return unexpected(EntityError{EntityError::Kind::FieldPathNotFound, 0, std::string(name), {}, {}});
  return get_property_by_path(*path);
}

expected<const FieldValue*, EntityError> Entity::get_property_by_path(const stream::FieldPath& path) const {
  const FieldState* node = state.get_state(path);
  // A node that exists but holds no value still counts as PropertyNotFound.
  if (node && node->value) return &*node->value;
  return unexpected(EntityError{EntityError::Kind::PropertyNotFound, 0, *klass->serializer->get_name(path),
                                klass->name, path.display()});
}

}  // namespace demo_parser::entity
