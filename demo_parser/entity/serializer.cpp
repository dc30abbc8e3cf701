/*
 * Parses field type texts and serves the serializers built from them. Each serializer flattens its
 * fields into a hot array that the field reader walks. It also converts field paths to dotted
 * names and back, caching each direction. A name is spelled as send node, field name, four-digit
 * table indices and array indices, joined by dots.
 */
#include "demo_parser/entity/serializer.hpp"

#include <charconv>
#include <cstdio>

namespace demo_parser::entity {

namespace {

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Empty text or a bare sign gives 0, as does any text that is not wholly a decimal number (for
// example " 4" with a space). Three named constants have fixed values.
int32_t parse_count(std::string_view t) {
  if (t.empty() || t == "+" || t == "-") return 0;
  if (t == "MAX_ITEM_STOCKS") return 8;
  if (t == "MAX_ABILITY_DRAFT_ABILITIES") return 48;
  if (t == "DOTA_ABILITY_DRAFT_HEROES_PER_GAME") return 10;
  if (t.front() == '+') t.remove_prefix(1);
  int32_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return 0;
  return v;
}

// The pointer flag comes from a trailing '*' or from a fixed set of component names. Brackets are
// sought anywhere in the text. The generic part runs from the first '<' to the last '>' and is
// parsed recursively up to kMaxGenericDepth. For example, "CHandle< CBaseEntity >" has base
// "CHandle" and generic base "CBaseEntity", and "float32[3]" has base "float32" with count 3.
expected<FieldType, std::string> parse_type(std::string_view text, int depth) {
  if (depth > FieldType::kMaxGenericDepth) return unexpected(std::string("type nests too deeply"));
  FieldType t;
  std::string_view rest = text;
  if (!text.empty() && text.back() == '*') {
    t.pointer = true;
    rest = text.substr(0, text.size() - 1);
  } else {
    t.pointer = text == "CBodyComponent" || text == "CLightComponent" || text == "CRenderComponent" ||
                text == "CPlayerLocalData" || text == "CPhysicsComponent";
  }

  const size_t open = text.find('[');
  const size_t close = text.find(']');
  if (open != std::string_view::npos || close != std::string_view::npos) {
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
      return unexpected("unbalanced brackets in type " + std::string(text));
    t.count = parse_count(text.substr(open + 1, close - open - 1));
  }

  const size_t lt = text.find('<');
  const size_t gt = text.rfind('>');
  if (lt != std::string_view::npos || gt != std::string_view::npos) {
    if (lt == std::string_view::npos || gt == std::string_view::npos || gt < lt)
      return unexpected("unbalanced angle brackets in type " + std::string(text));
    auto inner = parse_type(trim(text.substr(lt + 1, gt - lt - 1)), depth + 1);
    if (!inner) return unexpected(std::move(inner).error());
    t.generic = std::make_shared<const FieldType>(std::move(*inner));
  }

  if (lt != std::string_view::npos) {
    t.base = trim(text.substr(0, lt));
  } else if (open != std::string_view::npos) {
    t.base = trim(text.substr(0, open));
  } else {
    t.base = trim(rest);
  }
  // A lone char is treated as uint8, while a char array keeps its base.
  if (t.base == "char" && t.count == 0) t.base = "uint8";
  return t;
}

// Pads to four digits, so 7 becomes "0007"; values above 9999 produce more digits.
void append_index(std::string& out, uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04u", v);
  out += buf;
}

// Four characters: "+" then three digits, or four digits.
std::optional<uint32_t> table_index(std::string_view s) {
  // Only the first four characters are read, so both "+012" and "0012" give 12.
  if (s.size() < 4) return std::nullopt;
  s = s.substr(0, 4);
  size_t i = s[0] == '+' ? 1 : 0;
  uint32_t v = 0;
  for (; i < 4; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(s[i] - '0');
  }
  return v;
}

// The rest of a name as an element index: optional "+", decimal digits, at most 65535.
std::optional<uint32_t> array_index(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return v;
}

}  // namespace

expected<FieldType, std::string> FieldType::parse(std::string_view text) { return parse_type(text, 0); }

// The hot array of a nested serializer is built first through hot(), and each entry points at its
// field's decoders and at that nested array.
void Serializer::make_hot() const {
  hot_.clear();
  hot_.reserve(fields.size());
  for (const auto& f : fields) {
    // Serializers never refer back to themselves (a field sees only serializers built before it), so this ends.
    const std::vector<FieldHot>* nested = f->serializer ? &f->serializer->hot() : nullptr;
    hot_.push_back(FieldHot{&f->decoder, &f->element_decoder, nested ? nested->data() : nullptr,
                            nested ? static_cast<uint32_t>(nested->size()) : 0u,
                            f->field_type ? f->field_type->count : 0, f->model});
  }
}

void Field::append_name(std::string& out) const {
  if (send_node && !send_node->empty()) {
    out += *send_node;
    out += '.';
  }
  out += var_name;
}

// A name qualified with the send node is tried first; otherwise the text must start with the bare
// field name. The returned length is what get_path skips.
std::pair<bool, size_t> Field::name_match_len(std::string_view text, size_t pos) const {
  const std::string_view rest = pos <= text.size() ? text.substr(pos) : std::string_view();
  if (send_node && !send_node->empty()) {
    const std::string_view node = *send_node;
    if (rest.size() > node.size() && rest.starts_with(node) && rest[node.size()] == '.' &&
        rest.substr(node.size() + 1).starts_with(var_name))
      return {true, node.size() + 1 + var_name.size()};
  }
  return {rest.starts_with(var_name), var_name.size()};
}

// Paths are looked up and cached in canonical form. For example, path [2, 5, 1], where field 2 is
// a variable table, names as "field.0005.inner".
std::shared_ptr<const std::string> Serializer::get_name(const FieldPath& raw) const {
  const FieldPath path = raw.canonical();
  if (auto it = path_to_name_.find(path); it != path_to_name_.end()) return it->second;
  std::string out;
  const Serializer* s = this;
  uint32_t i = 0;
  const uint32_t last = std::min<uint32_t>(path.last, FieldPath::kMaxComponents - 1);
  // A path that indexes past a serializer's fields names what it can and stops there.
  const Field* f = path[0] < s->fields.size() ? s->fields[path[0]].get() : nullptr;
  while (f) {
    f->append_name(out);
    if (i >= last) break;
    const Field* next = nullptr;
    switch (f->model) {
      case FieldModel::FixedTable:
        out += '.';
        if (f->serializer && path[i + 1] < f->serializer->fields.size())
          next = f->serializer->fields[path[i + 1]].get();
        i += 1;
        break;
      case FieldModel::VariableTable:
        out += '.';
        append_index(out, path[i + 1]);
        // A path that ends at an element (its length slot) names the element.
        if (i + 2 <= last) {
          out += '.';
          if (f->serializer && path[i + 2] < f->serializer->fields.size())
            next = f->serializer->fields[path[i + 2]].get();
        }
        i += 2;
        break;
      // An array index ends the name: next stays null, so the loop stops.
      case FieldModel::FixedArray:
      case FieldModel::VariableArray:
        out += '.';
        append_index(out, path[i + 1]);
        break;
      case FieldModel::Simple:
        break;
    }
    f = next;
  }
  auto name = std::make_shared<const std::string>(std::move(out));
  path_to_name_.emplace(path, name);
  return name;
}

// At each level, the first field in index order whose name is followed by the end of the text or a
// '.' is taken. Because of the '.' check, "m_a" does not match "m_ab.x".
expected<FieldPath, std::string> Serializer::get_path(std::string_view name) const {
  if (auto it = name_to_path_.find(name); it != name_to_path_.end()) return it->second;
  const auto fail = [&] { return unexpected(std::string(name)); };
  FieldPath path;
  size_t pos = 0;
  uint32_t i = 0;
  const Serializer* s = this;
  bool done = false;
  while (!done) {
    if (!s || i >= FieldPath::kMaxComponents) return fail();
    bool advanced = false;
    for (size_t index = 0; index < s->fields.size(); ++index) {
      const Field& f = *s->fields[index];
      const auto [matched, len] = f.name_match_len(name, pos);
      if (!matched) continue;
      const size_t end = pos + len;
      if (end > name.size()) continue;
      if (end == name.size()) {
        path.path[i] = static_cast<uint16_t>(index);
        path.last = i;
        done = true;
        advanced = true;
        break;
      }
      if (name[end] != '.') continue;
      path.path[i] = static_cast<uint16_t>(index);
      switch (f.model) {
        case FieldModel::VariableTable: {
          const auto element = table_index(name.substr(end + 1));
          if (!element || i + 2 >= FieldPath::kMaxComponents) return fail();
          path.path[i + 1] = static_cast<uint16_t>(*element);
          // Skips the dot, exactly four index characters, and the dot after them.
          pos = end + 1 + 4 + 1;
          i += 2;
          s = f.serializer.get();
          break;
        }
        case FieldModel::FixedTable:
          pos = end + 1;
          i += 1;
          s = f.serializer.get();
          break;
        case FieldModel::FixedArray:
        case FieldModel::VariableArray: {
          const auto element = array_index(name.substr(end + 1));
          if (!element || i + 1 >= FieldPath::kMaxComponents) return fail();
          path.path[i + 1] = static_cast<uint16_t>(*element);
          path.last = i + 1;
          done = true;
          break;
        }
        case FieldModel::Simple:
          // A simple field followed by more text cannot name anything deeper.
          return fail();
      }
      advanced = true;
      break;
    }
    if (!advanced) return fail();
  }
  // Both caches are filled, so get_name later returns this exact text for the path.
  name_to_path_.insert_or_assign(std::string(name), path);
  path_to_name_.insert_or_assign(path.canonical(), std::make_shared<const std::string>(name));
  return path;
}

}  // namespace demo_parser::entity
