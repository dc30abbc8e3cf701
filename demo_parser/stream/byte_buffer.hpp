#pragma once
// A growable byte buffer that is reused across messages: growing does not zero-fill and shrinking keeps the memory,
// so a steady stream of payloads allocates only while the largest one seen so far grows.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace demo_parser::stream {

class ByteBuffer {
 public:
  uint8_t* data() { return p_.get(); }
  const uint8_t* data() const { return p_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> view() const { return {p_.get(), size_}; }
  void clear() { size_ = 0; }

  // New bytes are left unset.
  void resize(size_t n) {
    if (n > cap_) grow(n);
    size_ = n;
  }
  void append(const uint8_t* src, size_t n) {
    const size_t old = size_;
    resize(old + n);
    if (n) std::memcpy(p_.get() + old, src, n);
  }
  void push_back(uint8_t b) {
    if (size_ == cap_) grow(size_ + 1);
    p_[size_++] = b;
  }

 private:
  void grow(size_t n) {
    size_t cap = cap_ ? cap_ : 256;
    while (cap < n) cap = cap > SIZE_MAX / 2 ? n : cap * 2;
    std::unique_ptr<uint8_t[]> p(new uint8_t[cap]);
    if (size_) std::memcpy(p.get(), p_.get(), size_);
    p_ = std::move(p);
    cap_ = cap;
  }

  std::unique_ptr<uint8_t[]> p_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

}  // namespace demo_parser::stream
