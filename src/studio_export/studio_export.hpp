#pragma once
// Studio export files: the table of open exports.
#include <cstdint>
#include <mutex>

namespace studio_export {

struct StudioExports {
  std::mutex mu;
  std::uint32_t next_id = 0;
};

}  // namespace studio_export
