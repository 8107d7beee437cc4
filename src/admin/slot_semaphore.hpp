#pragma once
// A counting semaphore for coroutines of one event loop: take() waits for a free slot, at most a
// given time; give() hands the slot to the longest waiter. Used only from the executor it was
// made with (no locks). slotHold gives its slot back when it goes out of scope.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>

namespace vesk::dash {

class slotSemaphore {
 public:
  slotSemaphore(boost::asio::any_io_executor ex, std::size_t slots);
  slotSemaphore(slotSemaphore const&) = delete;
  slotSemaphore& operator=(slotSemaphore const&) = delete;

  // True once a slot is taken; false when maxWait passed first.
  boost::asio::awaitable<bool> take(
      std::chrono::steady_clock::duration maxWait = std::chrono::steady_clock::duration::max());
  void give();
  std::size_t freeSlots() const { return free_; }

 private:
  struct waiter;
  boost::asio::any_io_executor ex_;
  std::size_t free_;
  std::deque<std::shared_ptr<waiter>> waiters_;
};

// Owns one taken slot until destroyed or released.
class slotHold {
 public:
  slotHold() = default;
  explicit slotHold(slotSemaphore& sem) : sem_(&sem) {}
  slotHold(slotHold&& o) noexcept : sem_(o.sem_) { o.sem_ = nullptr; }
  slotHold& operator=(slotHold&& o) noexcept;
  ~slotHold() { release(); }
  void release();

 private:
  slotSemaphore* sem_ = nullptr;
};

}  // namespace vesk::dash
