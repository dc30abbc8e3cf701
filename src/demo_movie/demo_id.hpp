#pragma once
// Demo ids: every opened demo file is named by 32 random lowercase hexadecimal digits; the table keeps the 16
// newest.
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>

#include "base/result.hpp"

namespace demo_movie::demo_id {

class DemoIds {
 public:
  static constexpr std::size_t kCapacity = 16;

  base::Result<std::string> insert(const std::filesystem::path& path);
  // The path of a well-formed id that is still in the table and still names a regular file; else "demoNotFound".
  base::Result<std::filesystem::path> path(std::string_view id) const;

 private:
  mutable std::mutex mu_;
  std::deque<std::pair<std::string, std::filesystem::path>> entries_;
};

bool well_formed(std::string_view id);

}  // namespace demo_movie::demo_id
