#include <cstdio>
#include <string_view>

#include "base/fs.hpp"
#include "demo_movie/demo_movie.hpp"

namespace demo_movie::valve {

std::optional<int> helper(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[1] != "--velmorak-valve-matches") return std::nullopt;
  if (args.size() < 4) return 2;
  // The answer of this build: the listing is not available here.
  constexpr std::string_view answer = R"({"matches":[],"urls":[],"error":"unsupported"})";
  return base::write_file(args[3], answer) ? 0 : 1;
}

}  // namespace demo_movie::valve
