/*
 * Starts a coroutine with co_spawn and hands its outcome to a named completion handler that logs
 * any exception it let escape.
 */
#include "common/spawn.hpp"

#include "common/log.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <utility>

namespace vesk {

namespace {

struct logFailure {
  std::string name;
  void operator()(std::exception_ptr e) const {
    // A null pointer means the task returned normally.
    if (!e) {
      return;
    }
    try {
      std::rethrow_exception(e);
    } catch (std::exception const& x) {
      // The log line is "name: what()"; an exception of any other type gets "name: unknown
      // exception".
      logLine(name + ": " + x.what());
    } catch (...) {
      logLine(name + ": unknown exception");
    }
  }
};

}  // namespace

void spawnTask(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task, std::string name) {
  boost::asio::co_spawn(std::move(ex), std::move(task), logFailure{std::move(name)});
}

}  // namespace vesk
