#pragma once
// Entity slots. The slot list is made once with 8192 entries and never grows; a slot is in use while its index is
// not -1.
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "demo_parser/entity/classes.hpp"
#include "demo_parser/entity/field_state.hpp"
#include "demo_parser/parser/error.hpp"

namespace demo_parser::entity {

inline constexpr size_t kMaxEntities = 8192;

enum class EntityEvent { Created = 0, Updated = 1, Deleted = 2 };

// The class every empty slot starts with: empty name, id 0, a serializer without fields.
const std::shared_ptr<const Class>& default_class();

struct Entity {
  FieldState state;
  std::shared_ptr<const Class> klass = default_class();
  int32_t index = -1;
  uint32_t serial = 0;

  // The value of a property by dotted name ("m_iTeamNum", "m_pGameRules.m_bWarmupPeriod", "m_vecX.0003"):
  // FieldPathNotFound when the class has no such field, PropertyNotFound when the entity holds no value for it.
  Expected<const FieldValue*, EntityError> get_property_by_name(std::string_view name) const;
  Expected<const FieldValue*, EntityError> get_property_by_path(const stream::FieldPath& path) const;
};

struct Entities {
  std::vector<Entity> slots = std::vector<Entity>(kMaxEntities);
};

}  // namespace demo_parser::entity
