/*
 * Implements the two byte sources, one over POSIX calls and one over a span. FileSource owns its
 * descriptor and closes it in the destructor; its reads retry when interrupted, and every failure
 * comes back as the strerror text. MemorySource keeps a position that seek clamps to the data
 * size, so reads past the end return 0 instead of failing.
 */
#include "demo_parser/stream/byte_source.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

namespace demo_parser::stream {

expected<std::unique_ptr<FileSource>, std::string> FileSource::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(std::string(std::strerror(errno)));
  return std::unique_ptr<FileSource>(new FileSource(fd));
}

std::unique_ptr<FileSource> FileSource::adopt(int fd) { return std::unique_ptr<FileSource>(new FileSource(fd)); }

FileSource::~FileSource() { ::close(fd_); }

expected<size_t, std::string> FileSource::read(std::span<uint8_t> out) {
  for (;;) {
    const ssize_t n = ::read(fd_, out.data(), out.size());
    // A short read is returned as it is, and 0 marks the end, as the ByteSource contract states.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return unexpected(std::string(std::strerror(errno)));
  }
}

expected<void, std::string> FileSource::seek(uint64_t offset) {
  // Larger offsets cannot be held in a signed 64-bit off_t, so they are turned away with the
  // EINVAL text and never reach lseek.
  if (offset > static_cast<uint64_t>(INT64_MAX)) return unexpected(std::string(std::strerror(EINVAL)));
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0)
    return unexpected(std::string(std::strerror(errno)));
  return {};
}

expected<size_t, std::string> MemorySource::read(std::span<uint8_t> out) {
  // pos_ never exceeds data_.size() because seek clamps it, so this subtraction cannot wrap; at
  // the end n is 0.
  const size_t n = std::min(out.size(), data_.size() - pos_);
  if (n) std::memcpy(out.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

// Like a file, a position beyond the end is allowed and reads nothing.
expected<void, std::string> MemorySource::seek(uint64_t offset) {
  pos_ = offset > data_.size() ? data_.size() : static_cast<size_t>(offset);
  return {};
}

}  // namespace demo_parser::stream
