#include "demo_movie/link.hpp"

#include <cstdlib>
#include <limits>
#include <system_error>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace demo_movie::link {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded: "+" is a space, %XX a byte (a malformed escape stays as written).
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the byte 'A', and i skips both hex digits.
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return base::lossy_utf8(out);
}

// One or more decimal digits after at most one "+", within the type's range.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    T digit = static_cast<T>(c - '0');
    // For std::uint16_t, "65535" passes and "65536" is refused.
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

struct Address {
  std::string_view host;
  std::string_view query;
};

// The host and query of a "velmorak:" address; none when it is not such an address.
std::optional<Address> split(std::string_view url) {
  constexpr std::string_view scheme = "velmorak:";
  if (url.substr(0, scheme.size()) != scheme) return std::nullopt;
  url.remove_prefix(scheme.size());
  // The fragment goes first, so a "?" after "#" never starts a query.
  if (auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  Address a;
  if (auto q = url.find('?'); q != std::string_view::npos) {
    a.query = url.substr(q + 1);
    url = url.substr(0, q);
  }
  // Without "//" the host stays empty, and parse refuses it.
  if (url.substr(0, 2) != "//") return a;  // no host at all
  url.remove_prefix(2);
  std::string_view authority = url.substr(0, url.find('/'));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    auto port = authority.substr(colon + 1);
    if (!port.empty() && !parse_unsigned<std::uint16_t>(port)) return std::nullopt;
    if (!port.empty() && port.front() == '+') return std::nullopt;
    authority = authority.substr(0, colon);
  }
  a.host = authority;
  return a;
}

std::optional<std::filesystem::path> home_dir() {
  // USERPROFILE wins over HOME when both are set.
  for (const char* var : {"USERPROFILE", "HOME"}) {
    if (const char* v = std::getenv(var)) return std::filesystem::path(v);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_in(std::string_view name, std::uint64_t size,
                                             const std::vector<std::filesystem::path>& dirs) {
  for (const auto& dir : dirs) {
    auto candidate = dir / std::string(name);
    std::error_code ec;
    // status follows links, so a link to a regular file of the right size matches too; the first
    // folder with a match wins.
    auto status = std::filesystem::status(candidate, ec);
    if (ec || !std::filesystem::is_regular_file(status)) continue;
    auto length = std::filesystem::file_size(candidate, ec);
    if (!ec && length == size) return candidate;
  }
  return std::nullopt;
}

}  // namespace

nlohmann::ordered_json DemoLink::to_json() const {
  nlohmann::ordered_json j;
  j["demoId"] = base::json::or_null(demo_id);
  j["name"] = name;
  j["player"] = player;
  j["round"] = round;
  return j;
}

bool plain_demo_name(std::string_view name) {
  // Names of 4 to 200 bytes, not starting with ".", ending in ".dem" in any case, valid UTF-8 and
  // without "..".
  if (name.empty() || name.size() > 200 || name.front() == '.') return false;
  if (name.size() < 4) return false;
  if (!base::equals_ignore_case(name.substr(name.size() - 4), ".dem")) return false;
  if (!base::valid_utf8(name)) return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (std::size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    std::uint32_t cp;
    std::size_t n;
    if (c < 0x80) {
      cp = c;
      n = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(name[i + 1]) & 0x3Fu);
      n = 2;
    } else {
      cp = 0x800;  // three- and four-byte characters are all above the refused ranges
      n = (c & 0xF0) == 0xE0 ? 3 : 4;
    }
    if (cp < 32 || (cp >= 127 && cp <= 159)) return false;
    if (cp < 128 && std::string_view("\"*/:<>?\\|").find(static_cast<char>(cp)) != std::string_view::npos)
      return false;
    i += n;
  }
  return true;
}

std::optional<LinkRequest> parse(std::string_view text) {
  auto normalized = base::url::normalize(text);
  if (!normalized) return std::nullopt;
  auto address = split(*normalized);
  if (!address || address->host != "demo") return std::nullopt;

  std::optional<std::string> name;
  std::optional<std::uint64_t> size;
  std::optional<std::string> player;
  std::optional<std::uint32_t> round;
  std::string_view query = address->query;
  // Empty pairs and unknown keys are skipped. A repeated key keeps its last value, so an invalid
  // later value clears a valid earlier one.
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    if (key == "name") {
      name = value;
    } else if (key == "size") {
      size = parse_unsigned<std::uint64_t>(value);
    } else if (key == "player") {
      // Exactly 17 ASCII digits, kept as text.
      bool digits = value.size() == 17 && value.find_first_not_of("0123456789") == std::string::npos;
      player = digits ? std::optional<std::string>(value) : std::nullopt;
    } else if (key == "round") {
      auto r = parse_unsigned<std::uint32_t>(value);
      // Rounds 1 to 200 only.
      round = r && *r >= 1 && *r <= 200 ? r : std::nullopt;
    }
  }
  // A size of 0 is refused like a missing one.
  if (!name || !plain_demo_name(*name) || !size || *size == 0 || !player || !round) return std::nullopt;
  return LinkRequest{*name, *player, *size, *round};
}

std::optional<std::filesystem::path> downloads_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Downloads";
}

std::optional<std::filesystem::path> desktop_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Desktop";
}

std::vector<std::filesystem::path> search_dirs() {
  std::vector<std::filesystem::path> dirs;
  if (auto d = downloads_dir()) dirs.push_back(*d);
  return dirs;
}

std::optional<std::filesystem::path> find(const LinkRequest& request, const std::vector<std::filesystem::path>& dirs) {
  return find_in(request.name, request.size, dirs);
}

std::optional<std::filesystem::path> find_dropped(std::string_view name, std::uint64_t size,
                                                  const std::vector<std::filesystem::path>& dirs) {
  // find_dropped checks the name and size itself; find takes a request that parse has already
  // checked.
  if (!plain_demo_name(name) || size == 0 || dirs.empty()) return std::nullopt;
  return find_in(name, size, dirs);
}

}  // namespace demo_movie::link
