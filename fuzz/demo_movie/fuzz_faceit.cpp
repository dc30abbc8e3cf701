// A FACEIT download as the listing peeks at it and as opening unpacks it. The first byte picks how the file is
// packed (plain, Zstandard, gzip), the rest is the file. Unpacked bytes are counted, not kept, within a small cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "../support/scratch.hpp"
#include "demo_movie/faceit.hpp"

namespace {

using namespace demo_movie::faceit;

constexpr std::uint64_t kCap = 256 * 1024;

class Counting : public Writer {
 public:
  explicit Counting(std::uint64_t& total) : total_(total) {}
  int write(const char*, std::size_t size) override {
    total_ += size;
    return 0;
  }
  int finish() override { return 0; }

 private:
  std::uint64_t& total_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* kSuffix[] = {".dem", ".dem.zst", ".dem.gz"};
  const int pick = data[0] % 3;
  const auto packing = static_cast<Packing>(pick);
  const std::string key = "1-0123abcd-4567-89ef-0123-456789abcdef-1-1";
  const auto dir = fuzz_support::scratch_dir();
  const auto path = dir / (key + kSuffix[pick]);
  fuzz_support::write_file(path, data + 1, size - 1);

  if (auto header = read_header(path, packing)) {
    if (header->size() > 64 * 1024) std::abort();
    if (auto map = map_from_header(*header); map && (map->empty() || map->size() > 64)) std::abort();
  }

  std::uint64_t written = 0;
  double last = 0;
  OpenOptions options;
  options.max_output = kCap;
  options.make_writer = [&](int) { return std::make_unique<Counting>(written); };
  auto opened = open(path, packing, key, dir / "demos", [&](double p) {
    // Progress only moves forward and never passes the whole.
    if (!(p >= last && p <= 1.0)) std::abort();
    last = p;
  }, options);
  if (written > kCap) std::abort();
  if (opened && packing == Packing::Plain && *opened != path) std::abort();
  // Nothing counted was kept, so no unpacked file may have taken its name.
  if (opened && packing != Packing::Plain) std::abort();
  return 0;
}
