#include "mux/recv_buffer.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace vesk::mux {
namespace {
constexpr std::size_t minCapacity = 4096;
}

std::span<std::uint8_t> recvBuffer::prepare(std::size_t n) {
  assert(!reserved_);
  if (tail_ + n > capacity_ && head_ > 0) {
    std::size_t len = size();
    std::memmove(data_.get(), data_.get() + head_, len);
    head_ = 0;
    tail_ = len;
  }
  if (tail_ + n > capacity_) {
    // Data and reservation never exceed the window, so after compacting, the window's size
    // always suffices: growing in steps up to it keeps small streams small.
    std::size_t grown = std::max(tail_ + n, std::min(std::max(capacity_ * 2, minCapacity), limit_));
    auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
    if (tail_ > 0) {
      std::memcpy(bigger.get(), data_.get(), tail_);
    }
    data_ = std::move(bigger);
    capacity_ = grown;
  }
  reserved_ = true;
  return {data_.get() + tail_, n};
}

void recvBuffer::commit(std::size_t n) {
  assert(reserved_ && tail_ + n <= capacity_);
  tail_ += n;
  reserved_ = false;
}

std::size_t recvBuffer::read(std::span<std::uint8_t> out) {
  std::size_t n = std::min(out.size(), size());
  if (n == 0) {
    return 0;
  }
  std::memcpy(out.data(), data_.get() + head_, n);
  head_ += n;
  if (head_ == tail_ && !reserved_) {
    head_ = tail_ = 0;
  }
  return n;
}

}  // namespace vesk::mux
