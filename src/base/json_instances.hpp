#pragma once
// The JSON library's classes, as this program uses them, are compiled once (json_instances_*.cpp). A file that
// includes this header, itself, through base/json.hpp or through a shared precompiled header, links to those
// instead of compiling its own copies: they were most of the compile time of every file that parses or prints JSON.
// A class missing here is still compiled where it is used; one listed here and not defined fails at the link.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// The value classes: what every file that holds a JSON value uses.
#define VELMORAK_JSON_VALUE_INSTANCES(X)                                  \
  X class nlohmann::basic_json<>;                                         \
  X class std::vector<nlohmann::json>;                                    \
  X class std::map<std::string, nlohmann::json, std::less<>>;             \
  X class nlohmann::detail::json_ref<nlohmann::json>;                     \
  X class nlohmann::byte_container_with_subtype<std::vector<std::uint8_t>>;

// Reading a document `J` from a character range (a string view or pointers) or a string.
#define VELMORAK_JSON_READER_INSTANCES(X, J)                                                                   \
  X class nlohmann::detail::json_sax_dom_parser<J>;                                                            \
  X class nlohmann::detail::json_sax_dom_callback_parser<J>;                                                   \
  X class nlohmann::detail::lexer<J, nlohmann::detail::iterator_input_adapter<const char*>>;                   \
  X class nlohmann::detail::parser<J, nlohmann::detail::iterator_input_adapter<const char*>>;                  \
  X class nlohmann::detail::lexer<J, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;   \
  X class nlohmann::detail::parser<J, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;

// Keeping keys in insertion order, for the files this program writes for people to read.
#define VELMORAK_JSON_ORDERED_INSTANCES(X)                        \
  X class nlohmann::basic_json<nlohmann::ordered_map>;            \
  X class std::vector<nlohmann::ordered_json>;                    \
  X class nlohmann::detail::json_ref<nlohmann::ordered_json>;     \
  X class nlohmann::detail::serializer<nlohmann::ordered_json>;   \
  VELMORAK_JSON_READER_INSTANCES(X, nlohmann::ordered_json)

// Reading and printing text.
#define VELMORAK_JSON_TEXT_INSTANCES(X)                                               \
  X class nlohmann::detail::serializer<nlohmann::json>;                               \
  X class nlohmann::detail::iterator_input_adapter<const char*>;                      \
  X class nlohmann::detail::iterator_input_adapter<std::string::const_iterator>;      \
  VELMORAK_JSON_READER_INSTANCES(X, nlohmann::json)

VELMORAK_JSON_VALUE_INSTANCES(extern template)
VELMORAK_JSON_ORDERED_INSTANCES(extern template)
VELMORAK_JSON_TEXT_INSTANCES(extern template)
