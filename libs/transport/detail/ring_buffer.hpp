#pragma once
// A growable ring of bytes: written at the back and read from the front in
// place, without moving the unread bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/bytes.hpp"

namespace transport::detail {

class RingBuffer {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void push(base::ByteSpan bytes) {
    if (bytes.empty()) return;
    reserve(size_ + bytes.size());
    const std::size_t cap = data_.size();
    const std::size_t tail = (head_ + size_) % cap;
    const std::size_t first = std::min(bytes.size(), cap - tail);
    std::memcpy(data_.data() + tail, bytes.data(), first);
    std::memcpy(data_.data(), bytes.data() + first, bytes.size() - first);
    size_ += bytes.size();
  }

  // Moves up to out.size() of the oldest bytes into out; gives the count.
  std::size_t read(base::MutableByteSpan out) {
    const std::size_t n = std::min(out.size(), size_);
    if (n == 0) return 0;
    const std::size_t cap = data_.size();
    const std::size_t first = std::min(n, cap - head_);
    std::memcpy(out.data(), data_.data() + head_, first);
    std::memcpy(out.data() + first, data_.data(), n - first);
    head_ = (head_ + n) % cap;
    size_ -= n;
    if (size_ == 0) head_ = 0;
    return n;
  }

  void clear() {
    head_ = 0;
    size_ = 0;
  }

 private:
  void reserve(std::size_t wanted) {
    if (wanted <= data_.size()) return;
    std::size_t cap = std::max<std::size_t>(data_.size() * 2, 4096);
    while (cap < wanted) cap *= 2;
    std::vector<std::uint8_t> grown(cap);
    const std::size_t unread = size_;
    read(grown);  // the unread bytes, oldest first, to the front
    data_ = std::move(grown);
    head_ = 0;
    size_ = unread;
  }

  std::vector<std::uint8_t> data_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace transport::detail
