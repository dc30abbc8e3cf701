// A FACEIT download as the listing peeks at it and as opening unpacks it. The first byte picks how the file is
// packed (plain, Zstandard, gzip), the rest is the file; unpacking stops at a small cap.
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "../support/scratch.hpp"
#include "demo_movie/faceit.hpp"

namespace {

using namespace demo_movie::faceit;

constexpr std::uint64_t kCap = 256 * 1024;

// Writes to the part file as the product's writer does, counting, without waiting for the disk.
class Counting : public Writer {
 public:
  Counting(int fd, std::uint64_t& total) : fd_(fd), total_(total) {}
  int write(const char* data, std::size_t size) override {
    total_ += size;
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n <= 0) return EIO;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return 0;
  }
  int finish() override { return 0; }

 private:
  int fd_;
  std::uint64_t& total_;
};

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* kSuffix[] = {".dem", ".dem.zst", ".dem.gz"};
  const int pick = data[0] % 3;
  const auto packing = static_cast<Packing>(pick);
  const std::string key = "1-0123abcd-4567-89ef-0123-456789abcdef-1-1";
  // The demos folder keeps an unpacked demo for reuse and sets aside what stands at its part name: each input
  // starts without what the ones before it left there.
  fuzz_support::empty_scratch();
  const auto dir = fuzz_support::scratch_dir();
  const auto path = dir / (key + kSuffix[pick]);
  fuzz_support::write_file(path, data + 1, size - 1);

  const auto header = read_header(path, packing);
  if (header) {
    if (header->size() > 64 * 1024) std::abort();
    if (auto map = map_from_header(*header); map && (map->empty() || map->size() > 64)) std::abort();
  }

  std::uint64_t written = 0;
  double last = 0;
  OpenOptions options;
  options.max_output = kCap;
  options.make_writer = [&](int fd) { return std::make_unique<Counting>(fd, written); };
  const auto demos = dir / "demos";
  auto opened = open(path, packing, key, demos, [&](double p) {
    // Progress only moves forward and never passes the whole.
    if (!(p >= last && p <= 1.0)) std::abort();
    last = p;
  }, options);
  if (written > kCap) std::abort();
  if (!opened) {
    if (opened.error() != "demoUnreadable") std::abort();
    return 0;
  }
  if (packing == Packing::Plain) {
    if (*opened != path) std::abort();
    return 0;
  }
  // The peek and the unpacking share their decoders: what the listing saw is the start of the unpacked demo.
  const std::string unpacked = read_all(*opened);
  if (unpacked.size() != written || unpacked.compare(0, 8, "PBDEMS2\0", 8) != 0) std::abort();
  if (header && unpacked.compare(0, header->size(), *header) != 0) std::abort();
  return 0;
}
