#pragma once
// Starting a task that nobody awaits. Every such task has a name; an exception that escapes it is
// a bug, logged with that name, and never silently dropped (no bare `detached`).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <string>

namespace vesk {

void spawnTask(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task, std::string name);

}  // namespace vesk
