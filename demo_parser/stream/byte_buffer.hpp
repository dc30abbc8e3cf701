#pragma once
// A growable byte buffer that is reused across messages: growing does not zero-fill and shrinking keeps the memory,
// so a steady stream of payloads allocates only while the largest one seen so far grows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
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
    p_.get()[size_++] = b;
  }
  // New bytes are zero. A buffer that has to grow for them takes fresh memory from the system, which is zero
  // already, so a long run of zeros costs nothing until it is read.
  void resize_zeroed(size_t n) {
    if (n <= size_) {
      size_ = n;
      return;
    }
    if (n > cap_) {
      grow(n, true);
    } else {
      std::memset(p_.get() + size_, 0, n - size_);
    }
    size_ = n;
  }

 private:
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };

  void grow(size_t n, bool zeroed = false) {
    size_t cap = cap_ ? cap_ : 256;
    while (cap < n) cap = cap > SIZE_MAX / 2 ? n : cap * 2;
    void* raw = zeroed ? std::calloc(cap, 1) : std::malloc(cap);
    if (raw == nullptr) throw std::bad_alloc();
    std::unique_ptr<uint8_t, Free> p(static_cast<uint8_t*>(raw));
    if (size_) std::memcpy(p.get(), p_.get(), size_);
    p_ = std::move(p);
    cap_ = cap;
  }

  std::unique_ptr<uint8_t, Free> p_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

}  // namespace demo_parser::stream
