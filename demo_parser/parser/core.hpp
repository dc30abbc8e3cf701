#pragma once
// The state that the run loop, the message handlers and the entity layer share: the context, the observers with
// their interests, and the OR of those interests.
#include <memory>
#include <utility>
#include <vector>

#include "demo_parser/entity/entity_layer.hpp"
#include "demo_parser/parser/context.hpp"
#include "demo_parser/parser/error.hpp"
#include "demo_parser/parser/observer.hpp"

namespace demo_parser {

struct ParserCore {
  explicit ParserCore(common::CDemoFileInfo info) : context(std::move(info)) {}

  Context context;
  std::vector<std::shared_ptr<Observer>> observers;  // registration order
  std::vector<Interests> interests;                  // parallel to observers
  Interests mask = 0;
  entity::EntityLayer entity_layer;

  bool wants(Interests bit) const { return (mask & bit) != 0; }

  // Calls f(observer) on each observer whose own interests have `bit`, in registration order; the first failure
  // stops the loop and becomes an ObserverError.
  template <class F>
  ParseResult<> notify(Interests bit, F&& f) {
    if (!(mask & bit)) return {};
    for (size_t i = 0; i < observers.size(); ++i) {
      if (!(interests[i] & bit)) continue;
      ObserverResult r = f(*observers[i]);
      if (!r) return unexpected(ParserError::observer(std::move(r).error()));
    }
    return {};
  }
};

}  // namespace demo_parser
