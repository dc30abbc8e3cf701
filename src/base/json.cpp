/*
 * Reads JSON strictly, scans a document's top-level members without parsing their values, writes
 * JSON with its own number and indentation rules, and turns JSON values into typed results with
 * error texts. Strict parsing runs the library parser with a callback that tracks open objects to
 * catch repeated keys, and parse_strict fails on the first repeat it reports. scan_members walks
 * the raw text with skip_string and skip_value, and decodes a key through parse_strict only when
 * the key holds an escape. The readers and Record share describe and invalid_type, so a type error
 * reads "invalid type: <what was found>, expected <what was wanted>".
 */
#include "base/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace base::json {

// The library calls the callback for each parse event in text order, and the frame stack mirrors
// the nesting, so at a key event the top frame is the object that key belongs to. Example: in
// {"a":{"b":1,"b":2}} the second "b" is already among the top frame's keys, and the one frame
// below holds "a", giving path ["a"] and key "b". Arrays push frames with no keys, so they add
// nothing to a path.
Result<Json> parse_noting_repeats(std::string_view text, std::vector<RepeatedKey>& repeated) {
  // The JSON library would skip a byte-order mark as if it were white space.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("syntax error at line 1, column 1: a byte-order mark is not JSON");
  // One frame per open object or array; an object's frame holds its keys so far, the last one being current.
  struct Frame {
    bool object = false;
    std::vector<std::string> keys;
  };
  std::vector<Frame> open;
  // Returning true for every event keeps every value, so a repeated key is stored again and its
  // later value is the one that remains.
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open.push_back({true, {}});
        break;
      case Json::parse_event_t::array_start:
        open.push_back({false, {}});
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        // The guard keeps an unbalanced end event from popping an empty stack.
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key: {
        if (open.empty() || !open.back().object) break;
        auto& keys = open.back().keys;
        const auto& key = parsed.get_ref<const std::string&>();
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
          RepeatedKey r;
          // The last frame is the object that holds the repeat, so only the frames above it
          // contribute, each through its current key.
          for (std::size_t i = 0; i + 1 < open.size(); ++i) {
            if (open[i].object && !open[i].keys.empty()) r.path.push_back(open[i].keys.back());
          }
          r.key = key;
          repeated.push_back(std::move(r));
        }
        // The current key goes last, so the path of a deeper repeat reads it.
        keys.push_back(key);
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    // The last two arguments make a syntax error throw and leave comments unaccepted, so a comment
    // in the text fails the parse.
    return Json::parse(text.begin(), text.end(), callback, true, false);
  } catch (const Json::exception& e) {
    // The library's message, such as a syntax error with its position, becomes the failure text.
    return fail(e.what());
  }
}

Result<Json> parse_strict(std::string_view text) {
  std::vector<RepeatedKey> repeated;
  VEL_TRY(Json doc, parse_noting_repeats(text, repeated));
  // Only the first repeat in text order is named, e.g. "duplicate field `b`", and the parsed value
  // is dropped.
  if (!repeated.empty()) return fail("duplicate field `" + repeated.front().key + "`");
  return doc;
}

namespace {

// Marks that the text ends before the thing being skipped does.
constexpr std::size_t kNone = std::string_view::npos;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view t, std::size_t i) {
  while (i < t.size() && is_space(t[i])) ++i;
  return i;
}

// The position after the string that opens at `i`, or kNone when the text ends first. Long strings (raw bodies) are
// crossed with memchr: only a backslash before the next quote needs a closer look.
std::size_t skip_string(std::string_view t, std::size_t i) {
  const char* base = t.data();
  std::size_t from = i + 1;
  const char* quote = nullptr;
  // Each pass finds the next quote at or after `from`, then looks for a backslash only before that
  // quote; with none, the quote closes the string. A backslash moves `from` past the escaped
  // character, and the quote already found is reused while it still lies at or after `from`.
  // Example: for "a\"b" starting at 0, the first quote found is the escaped one at 3, the
  // backslash at 2 moves `from` to 4, the quote at 5 has no backslash before it, and the answer is
  // 6.
  for (;;) {
    if (quote == nullptr || quote < base + from) {
      quote = static_cast<const char*>(std::memchr(base + from, '"', t.size() - std::min(from, t.size())));
      if (quote == nullptr) return kNone;
    }
    const auto* slash = static_cast<const char*>(std::memchr(base + from, '\\', static_cast<std::size_t>(quote - (base + from))));
    if (slash == nullptr) return static_cast<std::size_t>(quote - base) + 1;
    from = static_cast<std::size_t>(slash - base) + 2;  // the escaped character, whatever it is, is not the end
    // A backslash as the last byte leaves the escape unfinished, which counts as the text ending
    // inside the string.
    if (from > t.size()) return kNone;
  }
}

// The position after the value that starts at `i`; kNone when the text ends first, or `i` itself when no value
// starts there.
std::size_t skip_value(std::string_view t, std::size_t i, bool& cut) {
  // `cut` separates a value cut off by the end of the text (kNone, cut true) from no value at all
  // (`i` returned, cut false); scan_members maps these to CutShort and Malformed.
  cut = false;
  if (i >= t.size()) {
    cut = true;
    return kNone;
  }
  const char c = t[i];
  if (c == '"') {
    auto end = skip_string(t, i);
    cut = end == kNone;
    return end;
  }
  // Both bracket kinds are counted alike, and strings are stepped over whole so that a bracket
  // inside quotes does not count; the value ends when the depth returns to zero. Example:
  // {"x":"]"} ends after its last brace, not at the quoted bracket.
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    for (std::size_t k = i; k < t.size();) {
      const char d = t[k];
      if (d == '"') {
        k = skip_string(t, k);
        if (k == kNone) break;
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if ((d == '}' || d == ']') && --depth == 0) return k + 1;
      ++k;
    }
    cut = true;
    return kNone;
  }
  // A delimiter or space where a value should start means no value is there.
  if (c == ',' || c == '}' || c == ']' || c == ':' || is_space(c)) return i;
  // Any other first byte starts a bare word, such as a number, true, false or null; it runs to the
  // next comma, closing bracket or space, and its characters are not checked.
  std::size_t k = i;
  while (k < t.size() && t[k] != ',' && t[k] != '}' && t[k] != ']' && !is_space(t[k])) ++k;
  if (k == t.size()) {
    cut = true;  // a number may go on past the cut
    return kNone;
  }
  return k;
}

}  // namespace

// Example: for {"a": 1, "b": [2]} the visitor sees "a" with bytes 6 to 7 and then "b" with bytes
// 14 to 17 (ends exclusive), and the scan ends Complete.
ScanEnd scan_members(std::string_view t, const std::function<bool(const MemberSpan&)>& visit) {
  std::size_t i = skip_space(t, 0);
  // Empty or all-space text counts as cut short rather than malformed.
  if (i == t.size()) return ScanEnd::CutShort;
  if (t[i] != '{') return ScanEnd::Malformed;
  i = skip_space(t, i + 1);
  if (i < t.size() && t[i] == '}') return ScanEnd::Complete;
  for (;;) {
    if (i == t.size()) return ScanEnd::CutShort;
    if (t[i] != '"') return ScanEnd::Malformed;
    const std::size_t key_end = skip_string(t, i);
    if (key_end == kNone) return ScanEnd::CutShort;
    MemberSpan m;
    // key_end lies past the closing quote, so two bytes come off to leave only what is between the
    // quotes.
    const std::string_view raw = t.substr(i + 1, key_end - i - 2);
    // A key without escapes is taken as written; one with escapes is decoded by parsing the quoted
    // key alone as a document, so "a\"b" yields a"b.
    if (raw.find('\\') == std::string_view::npos) {
      m.key = raw;
    } else {
      auto key = parse_strict(t.substr(i, key_end - i));
      if (!key || !key->is_string()) return ScanEnd::Malformed;
      m.key = key->get<std::string>();
    }
    i = skip_space(t, key_end);
    if (i == t.size()) return ScanEnd::CutShort;
    if (t[i] != ':') return ScanEnd::Malformed;
    i = skip_space(t, i + 1);
    bool cut = false;
    const std::size_t end = skip_value(t, i, cut);
    // The cut test comes first because a cut value returns kNone rather than `i`.
    if (cut) return ScanEnd::CutShort;
    if (end == i) return ScanEnd::Malformed;
    m.begin = i;
    m.end = end;
    // Each member is handed over as soon as its value ends, before the comma or brace after it is
    // read, so a text cut right after a value still delivers that member.
    if (!visit(m)) return ScanEnd::Stopped;
    i = skip_space(t, end);
    if (i == t.size()) return ScanEnd::CutShort;
    if (t[i] == '}') return ScanEnd::Complete;
    if (t[i] != ',') return ScanEnd::Malformed;
    i = skip_space(t, i + 1);
  }
}

std::string number_text(double v) {
  // The shortest digits that read back, as "d.ddde±x"; then written plainly while the decimal point lies within
  // 16 places of the first digit (and no more than 5 zeros after the point), else with a bare exponent.
  char buf[64];
  // With no precision given, to_chars writes the shortest scientific form that reads back to v,
  // e.g. 30.0 as "3e+01" and 123.45 as "1.2345e+02".
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // A '+' in the exponent is stepped over, since from_chars accepts only a '-' sign.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int length = static_cast<int>(digits.size());
  const int point = exp + 1;  // digits before the decimal point
  // Traces: 30.0 has digits "3" and point 2, giving "30.0"; 123.45 has point 3 of 5 digits, giving
  // "123.45"; 0.1 has point 0, giving "0.1"; 1e-5 has point -4, giving "0.00001"; 1e-6 (point -5)
  // and 1e16 (point 17) take the exponent form "1e-6" and "1e16", while 1e15 (point 16) is still
  // written out in full with ".0".
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits.substr(0, 1);
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(exp);
  }
  return out;
}

namespace {

// An indent below zero means compact: line_break writes nothing and the key separator has no
// space. Otherwise each member and element starts a new line indented by `indent` per level, and
// the closing bracket sits one level back, so with indent 2 {"a":[1]} spans five lines with "1"
// indented four spaces. Keys go through the library's dump as one-string values, so they are
// quoted and escaped with the same error handler as string values.
void write_value(std::string& out, const Ordered& v, int indent, int depth, Ordered::error_handler_t handler) {
  auto line_break = [&](int level) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(indent * level), ' ');
  };
  switch (v.type()) {
    case Ordered::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        line_break(depth + 1);
        out += Ordered(it.key()).dump(-1, ' ', false, handler);
        out += indent < 0 ? ":" : ": ";
        write_value(out, it.value(), indent, depth + 1, handler);
      }
      line_break(depth);
      out += '}';
      return;
    }
    case Ordered::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        line_break(depth + 1);
        write_value(out, item, indent, depth + 1, handler);
      }
      line_break(depth);
      out += ']';
      return;
    }
    // NaN and the infinities, which JSON cannot express, are written as null.
    case Ordered::value_t::number_float: {
      const double d = v.get<double>();
      out += std::isfinite(d) ? number_text(d) : std::string("null");
      return;
    }
    // Strings, integers, booleans and null are left to the library's own writer.
    default:
      out += v.dump(-1, ' ', false, handler);
      return;
  }
}

}  // namespace

std::string dump_compact(const Ordered& v) {
  std::string out;
  // Compact output always replaces invalid UTF-8 rather than throwing.
  write_value(out, v, -1, 0, Ordered::error_handler_t::replace);
  return out;
}

std::string dump_pretty(const Ordered& v, bool strict) {
  std::string out;
  write_value(out, v, 2, 0, strict ? Ordered::error_handler_t::strict : Ordered::error_handler_t::replace);
  return out;
}

// A string is shown quoted and escaped with invalid UTF-8 replaced, so building an error text from
// it does not throw.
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
      // An unsigned T takes a signed value only when it is not negative.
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

// Integers pass too and are converted to double.
Result<double> read_f64(const Json& v) {
  if (!v.is_number()) return fail(invalid_type(v, "f64"));
  return v.get<double>();
}

// The result is the word's position in `words`, which read_enum uses to index its table.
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
    if (*word != words[i]) continue;
    // The object form carries no value of its own: its one key's value must be null.
    if (v.is_object() && !v.begin().value().is_null()) return fail(invalid_type(v.begin().value(), "unit"));
    return i;
  }
  // The words are joined as "`a`, `b` or `c`"; a single word stands alone as "`a`".
  std::string expected;
  for (std::size_t i = 0; i < words.size(); ++i) {
    expected += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ");
    expected += "`" + std::string(words[i]) + "`";
  }
  return fail("unknown variant `" + *word + "`, expected " + expected);
}

// Record keeps pointers into v and the field-name views as given, so v and the characters of the
// names must outlive it. For an array, fields take elements by position: fields x, y, z with [1,
// 2] leave z absent, while [1, 2, 3, 4] fails "invalid length 4, expected <name> with 3 elements".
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
  // Anything else, including an array when allow_array is false, fails as a wrong type named by
  // `name`.
  return fail(invalid_type(v, std::string(name)));
}

// A linear search in the order the fields were given to open; a name that is not among them also
// answers nullptr.
const Json* Record::get(std::string_view field) const {
  for (const auto& [name, value] : fields_) {
    if (name == field) return value;
  }
  return nullptr;
}

}  // namespace base::json
