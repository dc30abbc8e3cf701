#include "base/json.hpp"

#include <fmt/format.h>

#include <limits>

namespace base::json {

Result<Json> parse_strict(std::string_view text) {
  // One set of keys per open object; a key seen twice marks the document as unreadable.
  std::vector<std::vector<std::string>> open_objects;
  std::string repeated;
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key: {
        if (open_objects.empty()) break;
        auto& keys = open_objects.back();
        const auto& key = parsed.get_ref<const std::string&>();
        for (const auto& k : keys) {
          if (k == key && repeated.empty()) repeated = key;
        }
        keys.push_back(key);
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    Json doc = Json::parse(text.begin(), text.end(), callback, true, false);
    if (!repeated.empty()) return fail("duplicate field `" + repeated + "`");
    return doc;
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

std::string dump_compact(const Ordered& v) {
  return v.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

std::string dump_pretty(const Ordered& v) { return v.dump(2, ' ', false, Ordered::error_handler_t::replace); }

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

namespace {

std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

template <class T>
Result<T> read_integer(const Json& v, std::string_view name) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
    return fail("invalid value: " + describe(v) + ", expected " + std::string(name));
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if constexpr (std::numeric_limits<T>::is_signed) {
      if (i >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
          i <= static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        return static_cast<T>(i);
    } else {
      if (i >= 0 && static_cast<std::uint64_t>(i) <= std::numeric_limits<T>::max()) return static_cast<T>(i);
    }
    return fail("invalid value: " + describe(v) + ", expected " + std::string(name));
  }
  return fail(invalid_type(v, name));
}

}  // namespace

Result<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Result<std::string> read_string(const Json& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<std::uint16_t> read_u16(const Json& v) { return read_integer<std::uint16_t>(v, "u16"); }
Result<std::uint32_t> read_u32(const Json& v) { return read_integer<std::uint32_t>(v, "u32"); }
Result<std::uint64_t> read_u64(const Json& v) { return read_integer<std::uint64_t>(v, "u64"); }
Result<std::int32_t> read_i32(const Json& v) { return read_integer<std::int32_t>(v, "i32"); }
Result<std::int64_t> read_i64(const Json& v) { return read_integer<std::int64_t>(v, "i64"); }

Result<double> read_f64(const Json& v) {
  if (!v.is_number()) return fail(invalid_type(v, "f64"));
  return v.get<double>();
}

Result<std::size_t> read_word(const Json& v, std::span<const std::string_view> words) {
  const std::string* word = nullptr;
  if (v.is_string()) {
    word = &v.get_ref<const std::string&>();
  } else if (v.is_object() && v.size() == 1) {
    word = &v.begin().key();
  } else {
    return fail(invalid_type(v, "a word or a map with one key"));
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (*word == words[i]) return i;
  }
  std::string expected;
  for (std::size_t i = 0; i < words.size(); ++i) {
    expected += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ");
    expected += "`" + std::string(words[i]) + "`";
  }
  return fail("unknown variant `" + *word + "`, expected " + expected);
}

Result<Record> Record::open(const Json& v, std::initializer_list<std::string_view> fields, std::string_view name,
                            bool allow_array) {
  Record r;
  r.fields_.reserve(fields.size());
  if (v.is_object()) {
    for (auto f : fields) {
      auto it = v.find(f);
      r.fields_.emplace_back(f, it == v.end() ? nullptr : &*it);
    }
    return r;
  }
  if (allow_array && v.is_array()) {
    if (v.size() > fields.size())
      return fail(fmt::format("invalid length {}, expected {} with {} elements", v.size(), name, fields.size()));
    std::size_t i = 0;
    for (auto f : fields) {
      r.fields_.emplace_back(f, i < v.size() ? &v[i] : nullptr);
      ++i;
    }
    return r;
  }
  return fail(invalid_type(v, std::string(name)));
}

const Json* Record::get(std::string_view field) const {
  for (const auto& [name, value] : fields_) {
    if (name == field) return value;
  }
  return nullptr;
}

}  // namespace base::json
