#pragma once
// A private folder for the targets whose readers take a file, made once per process under the system's temporary
// folder and removed at exit, its emptying before each input, and the writing of one input into a file there.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace fuzz_support {

inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "velmorak-fuzz-XXXXXX").native();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    std::filesystem::path made(templ);
    static const std::filesystem::path* kept = new std::filesystem::path(made);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*kept, ec);
    });
    return made;
  }();
  return dir;
}

// Leaves the scratch folder empty. Called first by every target whose code under test makes, renames or sets aside
// files there, so that each input starts from the same folder: what one input left behind would otherwise steer the
// next (and, piling up, exhaust the names the product sets unreadable files aside under). Aborts when it cannot, as
// a leftover would make a finding depend on the inputs before it.
inline void empty_scratch() {
  const auto& dir = scratch_dir();
  // Listed whole before removing, so the listing never runs over entries that are going away under it.
  std::vector<std::filesystem::path> entries;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path());
  if (ec) std::abort();
  for (const auto& entry : entries) {
    std::filesystem::remove_all(entry, ec);
    if (ec) std::abort();
  }
}

// Replaces the file's content with the input; aborts when it cannot, as a target that reads nothing proves nothing.
inline void write_file(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) std::abort();
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) std::abort();
}

}  // namespace fuzz_support
