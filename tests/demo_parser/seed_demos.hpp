#pragma once
// Small demos that exercise every path of the parser: the fuzz seed corpus is made from them, and the benchmark
// and tests use the same builders.
#include <string>
#include <utility>
#include <vector>

namespace demo_parser_seeds {

// (file name, bytes) pairs.
std::vector<std::pair<std::string, std::string>> parser_seeds();
std::vector<std::pair<std::string, std::string>> wire_seeds();

// The send-tables payload of the match seed.
std::string entity_send_tables();

}  // namespace demo_parser_seeds
