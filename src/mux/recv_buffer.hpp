#pragma once
// recvBuffer: the bytes of one stream that arrived and are not yet read. Its storage grows to the
// receive window at most and is kept for the stream's life. The session's reader may hold one
// reservation (a Data frame's payload being read straight into it) while the application reads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace vesk::mux {

class recvBuffer {
 public:
  // Growth stops at limit (the receive window) unless a single reservation needs more.
  explicit recvBuffer(std::size_t limit = 262144) : limit_(limit) {}

  std::size_t size() const { return tail_ - head_; }
  bool empty() const { return head_ == tail_; }

  // Writable space of exactly n bytes after the data; valid until commit().
  std::span<std::uint8_t> prepare(std::size_t n);
  // Appends the first n bytes of the space prepare() gave and ends the reservation.
  void commit(std::size_t n);
  // Copies up to out.size() bytes out, oldest first; returns the count.
  std::size_t read(std::span<std::uint8_t> out);

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t limit_;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
  bool reserved_ = false;  // a prepared span is out: the storage must not move
};

}  // namespace vesk::mux
