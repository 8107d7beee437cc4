#pragma once
// The dashboard password: the hash form accepted at start-up, and verification on a small
// worker pool so that bcrypt (about a quarter second of CPU) never runs on the event loop.
// At most `slots` verifications run at once; take a slot first and keep it until the answer
// to the sign-in is written. take() and the slot count belong to the event-loop executor.

#include "admin/slot_semaphore.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::dash {

// "$", a major version no higher than 2 with an optional minor letter, "$", a two-digit cost
// from 4 to 31, at least 59 characters in all. Salt and digest are not looked at.
bool acceptedHashForm(std::string_view hash);

class passwordChecker {
 public:
  passwordChecker(boost::asio::any_io_executor ex, std::size_t slots);
  ~passwordChecker();

  // A verification slot, or nothing when none came free within maxWait.
  boost::asio::awaitable<std::optional<slotHold>> takeSlot(std::chrono::milliseconds maxWait);
  // Runs on the pool and resumes the caller on its own executor. A damaged hash never matches.
  boost::asio::awaitable<bool> verify(std::string password, std::string hash);

 private:
  boost::asio::thread_pool pool_;
  slotSemaphore slots_;
};

}  // namespace vesk::dash
