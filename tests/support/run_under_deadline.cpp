/*
 * Drives one coroutine test to completion on its own io_context and turns an overrun or an
 * escaping exception into a gtest failure. require throws requirementFailed to unwind the
 * coroutine; the co_spawn completion handler stores it, and runUnderDeadline rethrows it once the
 * loop has drained, so the failure is reported outside the coroutine.
 */
#include "run_under_deadline.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>

namespace vesk::test {

void require(bool ok, std::string const& what) {
  if (!ok) {
    throw requirementFailed{what};
  }
}

void runUnderDeadline(boost::asio::awaitable<void> test, std::chrono::milliseconds limit) {
  boost::asio::io_context io;
  bool done = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(test), [&](std::exception_ptr e) {
    done = true;
    failure = e;
  });
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    // Zero handlers run on a stopped context means no work is left, so waiting for the deadline
    // could not finish the test.
    if (io.run_one_until(deadline) == 0 && io.stopped()) {
      break;
    }
  }
  if (!done) {
    ADD_FAILURE() << "the test did not finish within " << limit.count() << " ms";
  }
  // Lets closed sessions wind down so their tasks and sockets are released.
  io.restart();
  io.run_for(std::chrono::milliseconds{200});
  if (!failure) {
    return;
  }
  try {
    std::rethrow_exception(failure);
  } catch (requirementFailed const& r) {
    ADD_FAILURE() << "requirement failed: " << r.what;
  } catch (std::exception const& e) {
    ADD_FAILURE() << "exception: " << e.what();
  }
}

}  // namespace vesk::test
