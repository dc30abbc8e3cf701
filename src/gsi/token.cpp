// The game-state token both games send, kept in "cs2-token".

#include "base/fs.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "gsi/gsi.hpp"

namespace gsi {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<std::string> usable(std::string_view text) {
  text = base::trim(text);
  if (text.size() != 32) return std::nullopt;
  for (char c : text) {
    if (!is_hex(c)) return std::nullopt;
  }
  return std::string(text);
}

TokenCache& process_cache() {
  static TokenCache cache;
  return cache;
}

}  // namespace

std::optional<std::string> token_in(TokenCache& cache, const std::filesystem::path& config_dir) {
  std::lock_guard lock(cache.mu);
  if (cache.token) return cache.token;
  if (config_dir.empty()) return std::nullopt;
  const auto path = config_dir / kTokenFile;

  // A file much larger than a token cannot hold one; it is replaced like any other unusable content.
  if (auto content = base::read_file(path, 4096)) {
    if (auto t = usable(*content)) {
      cache.token = *t;
      return cache.token;
    }
  }

  char bytes[16];
  if (!base::random_bytes(bytes, sizeof bytes)) return std::nullopt;
  std::string fresh = base::hex_lower(std::string_view(bytes, sizeof bytes));
  if (!base::create_dirs(config_dir)) return std::nullopt;
  if (!base::write_atomic(path, fresh, 0600)) return std::nullopt;
  cache.token = fresh;
  return cache.token;
}

std::optional<std::string> token(shell::App& app) { return token_in(process_cache(), app.folders().config); }

bool token_matches(std::string_view stored, std::string_view given) {
  if (stored.size() != given.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < stored.size(); ++i)
    diff |= static_cast<unsigned char>(stored[i] ^ given[i]);
  return diff == 0;
}

}  // namespace gsi
