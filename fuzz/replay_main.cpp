// Drives a fuzz entry point over its seed corpus outside the fuzzer: each seed whole, cut at every length, and
// with one bit flipped at each position, so that the ordinary and sanitizer builds start where the fuzzer starts.
// Fails when the corpus is missing or empty; a fault in the code under test ends the process (sanitizer or abort).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run(const std::string& bytes) {
  // A copy of exactly the right size, so that the address sanitizer sees any read past the end.
  std::vector<std::uint8_t> exact(bytes.begin(), bytes.end());
  LLVMFuzzerTestOneInput(exact.data(), exact.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t seeds = 0;
  for (int a = 1; a < argc; ++a) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[a], ec)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      run(seed);
      for (std::size_t n = 0; n < seed.size(); ++n) run(seed.substr(0, n));
      std::string flipped = seed;
      for (std::size_t i = 0; i < flipped.size(); ++i) {
        flipped[i] = static_cast<char>(flipped[i] ^ (1 << (i % 8)));
        run(flipped);
        flipped[i] = seed[i];
      }
      ++seeds;
    }
    if (ec) {
      std::fprintf(stderr, "cannot read the corpus %s: %s\n", argv[a], ec.message().c_str());
      return 1;
    }
  }
  if (seeds == 0) {
    std::fprintf(stderr, "no seeds found\n");
    return 1;
  }
  std::printf("%zu seeds replayed\n", seeds);
  return 0;
}
