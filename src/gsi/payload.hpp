#pragma once
// Reading the games' payloads: key paths, counts, nesting limits, and the connection state word.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "gsi/types.hpp"

namespace gsi {

// The text at a key path of a document, when every key is there and the last value is a string.
std::optional<std::string_view> text(const Json& v, std::initializer_list<std::string_view> keys);

// Whether a JSON text nests arrays and objects at most `limit` deep (strings are skipped). Deeper documents are
// refused before parsing: nothing a game sends nests more than a few levels, and reading one back must not recurse
// without bound.
inline constexpr std::size_t kMaxNesting = 128;
bool nesting_within(std::string_view text, std::size_t limit = kMaxNesting);

// The value at a key path through objects, or nullptr.
const Json* at(const Json& v, std::initializer_list<std::string_view> keys);

// A count at a key path: a JSON integer written without sign or fraction, saturated at 4294967295; else none.
std::optional<std::uint32_t> count_at(const Json& v, std::initializer_list<std::string_view> keys);

// Whether the game's integration was looked for. Found is a state the status words know but a game never
// stores: its preparation only tells checked-and-absent from not checked yet.
enum class Setup : std::uint8_t { NotFound, Found, NotChecked };

// The status word of a game: "connected", "notChecked", "notFound" (and "portBusy"/"waiting" when found).
std::string_view connection_state(Setup setup, bool port_busy, std::optional<Mono> last_update, Mono now);

}  // namespace gsi
