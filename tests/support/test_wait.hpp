#pragma once
// Test support: waiting on the event loop for a condition, or for a while, without blocking it.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

namespace vesk::test {

// Polls `done` every few milliseconds; true as soon as it holds, false once `limit` has passed.
// Pass a named std::function (no temporary inside the co_await expression).
boost::asio::awaitable<bool> eventually(std::function<bool()> const& done,
                                        std::chrono::milliseconds limit);

// Lets the event loop run other tasks for `d`.
boost::asio::awaitable<void> pause(std::chrono::milliseconds d);

}  // namespace vesk::test
