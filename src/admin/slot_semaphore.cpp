#include "admin/slot_semaphore.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

namespace vesk::dash {

namespace asio = boost::asio;

// A waiter sleeps on its own timer; give() marks it granted and wakes it by cancelling the timer.
struct slotSemaphore::waiter {
  explicit waiter(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  bool granted = false;
};

slotSemaphore::slotSemaphore(asio::any_io_executor ex, std::size_t slots)
    : ex_(std::move(ex)), free_(slots) {}

asio::awaitable<bool> slotSemaphore::take(std::chrono::steady_clock::duration maxWait) {
  if (free_ > 0 && waiters_.empty()) {
    --free_;
    co_return true;
  }
  auto w = std::make_shared<waiter>(ex_);
  auto const now = std::chrono::steady_clock::now();
  bool const endless = maxWait >= std::chrono::steady_clock::time_point::max() - now;
  w->timer.expires_at(endless ? std::chrono::steady_clock::time_point::max() : now + maxWait);
  waiters_.push_back(w);
  co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (w->granted) {
    co_return true;
  }
  // Timed out: a waiter that was granted meanwhile has already left the queue.
  std::erase(waiters_, w);
  co_return false;
}

void slotSemaphore::give() {
  if (waiters_.empty()) {
    ++free_;
    return;
  }
  auto w = std::move(waiters_.front());
  waiters_.pop_front();
  w->granted = true;
  w->timer.cancel();
}

slotHold& slotHold::operator=(slotHold&& o) noexcept {
  if (this != &o) {
    release();
    sem_ = o.sem_;
    o.sem_ = nullptr;
  }
  return *this;
}

void slotHold::release() {
  if (sem_ != nullptr) {
    std::exchange(sem_, nullptr)->give();
  }
}

}  // namespace vesk::dash
