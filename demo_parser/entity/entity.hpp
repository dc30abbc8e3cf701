#pragma once
// Entity slots. There are always 8192 of them, each a default (empty) entity until its index is first written; a
// slot is in use while its index is not -1.
#include <array>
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
  expected<const FieldValue*, EntityError> get_property_by_name(std::string_view name) const;
  expected<const FieldValue*, EntityError> get_property_by_path(const stream::FieldPath& path) const;
};

// The 8192 slots, made in blocks of 64 the first time a slot of the block is written to: a parse pays for the
// blocks its entities use, not for all the slots up front. A block never moves once made, so a slot's address stays
// valid for the whole parse. Reading a slot that was never written gives the default entity.
class EntitySlots {
 public:
  static constexpr size_t kBlock = 64;

  size_t size() const { return kMaxEntities; }
  // `i` below size().
  const Entity& operator[](size_t i) const {
    const auto& block = blocks_[i / kBlock];
    return block ? (*block)[i % kBlock] : empty();
  }
  // Makes the slot's block when it is not there yet. `i` below size().
  Entity& operator[](size_t i) {
    auto& block = blocks_[i / kBlock];
    if (!block) block = std::make_unique<std::array<Entity, kBlock>>();
    return (*block)[i % kBlock];
  }

 private:
  static const Entity& empty();

  std::array<std::unique_ptr<std::array<Entity, kBlock>>, kMaxEntities / kBlock> blocks_;
};

struct Entities {
  EntitySlots slots;
};

}  // namespace demo_parser::entity
