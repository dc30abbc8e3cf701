#include "demo_parser/entity/entity.hpp"

namespace demo_parser::entity {

const std::shared_ptr<const Class>& default_class() {
  static const std::shared_ptr<const Class> c =
      std::make_shared<const Class>(Class{std::string(), std::make_shared<const Serializer>(), 0});
  return c;
}

}  // namespace demo_parser::entity
