#pragma once
// Seekable byte sources the demo stream is read from: a file, or bytes in memory.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "demo_parser/expected.hpp"

namespace demo_parser::stream {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to out.size() bytes; 0 means the end of the source.
  virtual expected<size_t, std::string> read(std::span<uint8_t> out) = 0;
  // Moves to an absolute byte offset.
  virtual expected<void, std::string> seek(uint64_t offset) = 0;
};

class FileSource final : public ByteSource {
 public:
  static expected<std::unique_ptr<FileSource>, std::string> open(const std::string& path);
  // Takes over a descriptor the caller opened (and checked), reading from its current position; closes it.
  static std::unique_ptr<FileSource> adopt(int fd);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  expected<size_t, std::string> read(std::span<uint8_t> out) override;
  expected<void, std::string> seek(uint64_t offset) override;

 private:
  explicit FileSource(int fd) : fd_(fd) {}
  int fd_;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::vector<uint8_t> bytes) : owned_(std::move(bytes)), data_(owned_) {}
  // Borrows the bytes, which must outlive the source.
  explicit MemorySource(std::span<const uint8_t> bytes) : data_(bytes) {}

  expected<size_t, std::string> read(std::span<uint8_t> out) override;
  expected<void, std::string> seek(uint64_t offset) override;

 private:
  std::vector<uint8_t> owned_;
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

}  // namespace demo_parser::stream
