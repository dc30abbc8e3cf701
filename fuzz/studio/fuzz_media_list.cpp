// The remembered studio media list ("studio-media.json" in the data folder), a file anyone with our permissions may
// edit: reading it never fails loudly, and only regular media files it names become readable. "@DIR@" in the input
// stands for a private folder that holds a media file, a non-media file and links to both.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "../support/scratch.hpp"
#include "shell/app.hpp"
#include "studio_media/studio_media.hpp"

namespace {

// Laid out afresh for each input on an emptied folder: granting and checking media make the copies and clips
// folders in it, and no input may meet folders that only the inputs before it made.
const std::filesystem::path& lay_out() {
  const auto& root = fuzz_support::scratch_dir();
  fuzz_support::empty_scratch();
  std::filesystem::create_directories(root / "data");
  std::filesystem::create_directories(root / "media");
  fuzz_support::write_file(root / "media" / "clip.mp4", reinterpret_cast<const std::uint8_t*>("mp4"), 3);
  fuzz_support::write_file(root / "media" / "notes.txt", reinterpret_cast<const std::uint8_t*>("txt"), 3);
  if (::symlink("notes.txt", (root / "media" / "link.mp4").c_str()) != 0) std::abort();
  if (::symlink("clip.mp4", (root / "media" / "link.txt").c_str()) != 0) std::abort();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& root = lay_out();
  std::string text(reinterpret_cast<const char*>(data), size);
  for (std::size_t at = 0; (at = text.find("@DIR@", at)) != std::string::npos; at += root.native().size())
    text.replace(at, 5, root.native());
  fuzz_support::write_file(root / "data" / "studio-media.json", reinterpret_cast<const std::uint8_t*>(text.data()),
                           text.size());

  // A fresh application each time, as at start-up: the scope is granted once per run.
  shell::App app(shell::Folders{root / "config", root / "local", root / "data", root / "videos", root});
  const auto listed = studio_media::read_list(app);
  studio_media::allow_remembered(app);
  std::size_t asked = 0;
  for (const auto& entry : listed) {
    if (++asked > 8) break;
    auto readable = studio_media::readable_media(app, entry.native());
    if (!readable) {
      if (readable.error() != "mediaNotFound") std::abort();
      continue;
    }
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(*readable, ec))) std::abort();
    if (readable->filename() == "notes.txt") std::abort();
  }
  return 0;
}
