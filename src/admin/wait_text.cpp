/*
 * Formats a remaining lock-out duration as whole seconds or as rounded-up minutes.
 */
#include "admin/wait_text.hpp"

#include <cstdint>

namespace vesk::dash {

std::string secs(std::chrono::nanoseconds d) {
  auto const whole = std::chrono::duration_cast<std::chrono::seconds>(d).count();  // toward zero
  // Zero and negative durations also give "1".
  return std::to_string(whole < 1 ? std::int64_t{1} : std::int64_t{whole});
}

std::string humanDur(std::chrono::nanoseconds d) {
  if (d < std::chrono::seconds{60}) {
    return secs(d) + "s";
  }
  auto const minutes = std::chrono::duration_cast<std::chrono::minutes>(d).count();
  return std::to_string(minutes + 1) + " min";
}

}  // namespace vesk::dash
