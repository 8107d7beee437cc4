#pragma once
// pingWait: one ping that waits for its answer. Lives in the pinging task; the session's table of
// waiting pings points to it until the answer arrives or the ping gives up.

#include "mux/wait_queue.hpp"

#include <chrono>

namespace vesk::mux {

struct pingWait {
  explicit pingWait(boost::asio::any_io_executor ex) : waiters(std::move(ex)) {}
  waitQueue waiters;
  bool answered = false;
  std::chrono::steady_clock::time_point at;  // arrival of the answer
};

}  // namespace vesk::mux
