/*
 * Keeps the granted folders and files as absolute, lexically normal paths under one mutex. It
 * answers whether a path falls within them by normalising the path the same way, checking exact
 * file grants first and then folder grants.
 */
#include "shell/asset_scope.hpp"

#include <algorithm>

namespace shell {

namespace {

std::filesystem::path normal(const std::filesystem::path& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  if (ec) return {};
  auto n = abs.lexically_normal();
  // A trailing separator leaves an empty filename; dropping it makes /a/b/ equal to /a/b, while a
  // bare root stays as it is.
  if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
  return n;
}

}  // namespace

base::Status AssetScope::allow_directory(const std::filesystem::path& dir, bool recursive) {
  auto n = normal(dir);
  if (n.empty()) return base::fail("cannot resolve the path of the folder");
  std::lock_guard lock(mu_);
  // Granted again on every import of a studio file: the list keeps one entry per folder.
  std::pair entry(std::move(n), recursive);
  if (std::find(dirs_.begin(), dirs_.end(), entry) == dirs_.end()) dirs_.push_back(std::move(entry));
  return {};
}

base::Status AssetScope::allow_file(const std::filesystem::path& file) {
  auto n = normal(file);
  if (n.empty()) return base::fail("cannot resolve the path of the file");
  std::lock_guard lock(mu_);
  files_.insert(std::move(n));
  return {};
}

bool AssetScope::allowed(const std::filesystem::path& path) const {
  auto n = normal(path);
  if (n.empty()) return false;
  std::lock_guard lock(mu_);
  if (files_.contains(n)) return true;
  for (const auto& [dir, recursive] : dirs_) {
    if (recursive) {
      auto [d, p] = std::mismatch(dir.begin(), dir.end(), n.begin(), n.end());
      // A recursive folder must be a strict prefix by whole components: /a/b allows /a/b/c but
      // neither /a/b itself nor /a/bc.
      if (d == dir.end() && p != n.end()) return true;
    } else if (n.parent_path() == dir) {
      return true;
    }
  }
  return false;
}

}  // namespace shell
