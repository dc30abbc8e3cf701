// Writes the fuzz seed corpus: make_seeds <corpus dir> (files go to <dir>/parser and <dir>/wire).
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "seed_demos.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = argv[1];
  auto write = [&](const char* sub, const auto& seeds) {
    std::filesystem::create_directories(root / sub);
    for (const auto& [name, bytes] : seeds) std::ofstream(root / sub / name, std::ios::binary) << bytes;
  };
  write("parser", demo_parser_seeds::parser_seeds());
  write("wire", demo_parser_seeds::wire_seeds());
  return 0;
}
