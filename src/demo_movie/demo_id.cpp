/*
 * Hands out random ids for opened demo files and maps them back to paths, through a bounded table
 * guarded by a mutex.
 */
#include "demo_movie/demo_id.hpp"

#include "base/random.hpp"
#include "base/text.hpp"

namespace demo_movie::demo_id {

bool well_formed(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

base::Result<std::string> DemoIds::insert(const std::filesystem::path& path) {
  char bytes[16];
  // A failure of the random source is reported with the same "demoNotFound" code that lookups use.
  if (!base::random_bytes(bytes, sizeof bytes)) return base::fail("demoNotFound");
  std::string id = base::hex_lower(std::string_view(bytes, sizeof bytes));
  std::lock_guard lock(mu_);
  entries_.emplace_back(id, path);
  while (entries_.size() > kCapacity) entries_.pop_front();
  return id;
}

base::Result<std::filesystem::path> DemoIds::path(std::string_view id) const {
  if (!well_formed(id)) return base::fail("demoNotFound");
  std::lock_guard lock(mu_);
  for (const auto& [entry_id, p] : entries_) {
    // The first entry with the id decides. A file removed since insertion fails here instead of
    // the search moving on.
    if (entry_id != id) continue;
    std::error_code ec;
    if (std::filesystem::is_regular_file(p, ec)) return p;
    return base::fail("demoNotFound");
  }
  return base::fail("demoNotFound");
}

}  // namespace demo_movie::demo_id
