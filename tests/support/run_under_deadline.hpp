#pragma once
// Runs one coroutine test on a fresh event loop and fails the test if it has not finished within
// its time limit, so that no test can hang.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

namespace vesk::test {

void runUnderDeadline(boost::asio::awaitable<void> test,
                      std::chrono::milliseconds limit = std::chrono::seconds{20});

// Fails the running test and leaves the coroutine (gtest's ASSERT_* cannot co_return).
struct requirementFailed {
  std::string what;
};
void require(bool ok, std::string const& what);

}  // namespace vesk::test
