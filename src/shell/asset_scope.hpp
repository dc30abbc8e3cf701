#pragma once
// The local-file scope: the files the web interface may load straight from disk. Folders are allowed with or
// without everything under them, files one by one; nothing is allowed until granted.
#include <filesystem>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace shell {

class AssetScope {
 public:
  base::Status allow_directory(const std::filesystem::path& dir, bool recursive);
  base::Status allow_file(const std::filesystem::path& file);
  // Whether the path (made absolute and normal, links not resolved) lies in what was granted.
  bool allowed(const std::filesystem::path& path) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::filesystem::path, bool>> dirs_;  // folder, recursive
  std::set<std::filesystem::path> files_;
};

}  // namespace shell
