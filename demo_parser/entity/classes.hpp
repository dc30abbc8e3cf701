#pragma once
// Network classes: a class id ties entity data to a serializer.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "demo_parser/entity/serializer.hpp"

namespace demo_parser::entity {

struct Class {
  std::string name;
  std::shared_ptr<const Serializer> serializer;
  int32_t id = 0;
};

struct Classes {
  // In class-info order; a class id is a position in this list.
  std::vector<std::shared_ptr<const Class>> list;
  // A later class of the same name replaces the earlier entry.
  std::unordered_map<std::string, std::shared_ptr<const Class>> by_name;
  // Width of a class id in entity data, from server info.
  uint32_t class_id_bits = 0;

  const Class* by_id(int32_t id) const {
    return id >= 0 && static_cast<size_t>(id) < list.size() ? list[static_cast<size_t>(id)].get() : nullptr;
  }
  const Class* find(const std::string& name) const {
    auto it = by_name.find(name);
    return it == by_name.end() ? nullptr : it->second.get();
  }
};

}  // namespace demo_parser::entity
