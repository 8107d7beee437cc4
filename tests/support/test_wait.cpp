/*
 * Cooperative waits for coroutine tests: eventually re-checks a predicate every 5 ms on a
 * steady_timer and pause sleeps on one, so the event loop keeps serving the code under test
 * meanwhile.
 */
#include "support/test_wait.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vesk::test {

namespace asio = boost::asio;

asio::awaitable<bool> eventually(std::function<bool()> const& done,
                                 std::chrono::milliseconds limit) {
  asio::steady_timer timer{co_await asio::this_coro::executor};
  auto const end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Checked before the deadline, so a condition that already holds returns true even with a zero
    // limit; with a 20 ms limit it is checked about five times.
    if (done()) {
      co_return true;
    }
    if (std::chrono::steady_clock::now() >= end) {
      co_return false;
    }
    timer.expires_after(std::chrono::milliseconds{5});
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer{co_await asio::this_coro::executor, d};
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace vesk::test
