// The game-settings backup an interrupted filming left behind, put back by restore. The backup names the folder it
// writes into, so "@DIR@" in the input stands for a private folder, and only a backup whose folder lies inside that
// one is restored for real; every other input is only read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "../support/scratch.hpp"
#include "demo_movie/game.hpp"

namespace {

bool inside(const std::filesystem::path& dir, const std::filesystem::path& root) {
  auto d = dir.begin();
  for (const auto& part : root) {
    if (d == dir.end() || *d != part) return false;
    ++d;
  }
  for (; d != dir.end(); ++d) {
    if (*d == ".." || *d == ".") return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace demo_movie::player_config;
  static const std::filesystem::path root = fuzz_support::scratch_dir() / "cfg";
  static const std::filesystem::path backup = fuzz_support::scratch_dir() / "backup.json";
  // An unreadable backup is kept beside it under a new name; those kept by earlier inputs must not decide this one.
  fuzz_support::empty_scratch();

  std::string text(reinterpret_cast<const char*>(data), size);
  for (std::size_t at = 0; (at = text.find("@DIR@", at)) != std::string::npos; at += root.native().size())
    text.replace(at, 5, root.native());

  const auto saved = read_backup(text);
  if (saved) {
    for (const auto& [name, content] : saved->files) {
      if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) std::abort();
    }
    if (!inside(saved->dir.lexically_normal(), root) || !inside(saved->dir, root)) return 0;
  }
  std::error_code ec;
  std::filesystem::create_directories(root / "sub", ec);
  fuzz_support::write_file(root / "cs2_user_keys.vcfg", reinterpret_cast<const std::uint8_t*>("old"), 3);
  fuzz_support::write_file(backup, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto done = restore(backup);
  if (!done) (void)done.error().size();
  // A backup that reads is used up once restored; one that does not read is removed.
  if (std::filesystem::exists(backup) && (done || !saved)) std::abort();
  if (saved && done) {
    for (const auto& [name, content] : saved->files) {
      (void)content;
      if (!std::filesystem::exists(saved->dir / name)) std::abort();
    }
  }
  return 0;
}
