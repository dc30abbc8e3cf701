/*
 * Gathers into one record the file info, the class and entity tables, the string tables, the game
 * event descriptors, the instance baselines and the serializers by class name, plus the current
 * tick.
 */
#pragma once
// What observers see of a parse. Only the parser changes it.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "demo_parser/entity/classes.hpp"
#include "demo_parser/entity/entity.hpp"
#include "demo_parser/event/game_event.hpp"
#include "demo_parser/proto/demo.hpp"
#include "demo_parser/string_table/string_table.hpp"

namespace demo_parser {

struct Context {
  common::CDemoFileInfo file_info;
  entity::Classes classes;
  entity::Entities entities;
  string_table::StringTables string_tables;
  event::GameEventList game_events;
  string_table::BaselineContainer baselines;
  std::unordered_map<std::string, std::shared_ptr<const entity::Serializer>> serializers;
  // Both ticks hold -1 until the parser sets them.
  int32_t tick = -1;
  int32_t last_full_packet_tick = -1;

  // Context::new
  explicit Context(common::CDemoFileInfo info) : file_info(std::move(info)) {}
};

}  // namespace demo_parser
