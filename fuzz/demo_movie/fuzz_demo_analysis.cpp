// A demo file as the movie maker reads it: the full analysis pass (the parser with the match reader on top) and the
// kill-line pass, each over the same file. Neither may fail other than with its error, and the progress count
// never passes the file's size.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "../support/scratch.hpp"
#include "demo_movie/lines.hpp"
#include "demo_movie/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto path = fuzz_support::scratch_dir() / "match.dem";
  fuzz_support::write_file(path, data, size);

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto match = demo_movie::parse::read_tracked(path, cancel, counter);
  if (!match && match.error() != "demoUnreadable") std::abort();
  if (counter->load() > size) std::abort();

  const auto lines = demo_movie::lines::read_here(path);
  for (const auto& [key, line] : lines) {
    if (line.distance && !(*line.distance > 0)) std::abort();
    if (line.hitgroup && *line.hitgroup < 0) std::abort();
  }
  return 0;
}
