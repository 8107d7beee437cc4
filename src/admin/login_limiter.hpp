#pragma once
// Failed sign-ins per client address: five failures within fifteen minutes of the first lock the
// address out for fifteen minutes. Memory only; one limiter per dashboard, safe from any thread
// (one lock held for each whole operation, sweeps included).

#include "admin/clock.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vesk {

inline constexpr auto failureWindow = std::chrono::seconds{900};
inline constexpr auto lockOut = std::chrono::seconds{900};
inline constexpr std::int64_t failureThreshold = 5;
inline constexpr std::size_t limiterSweepSize = 4096;

struct attemptRec {
  std::int64_t fails = 0;
  monoTime windowStart;
  monoTime lockedUntil = monoTime::min();  // always past until a lock-out sets it
};

class loginLimiter {
 public:
  explicit loginLimiter(monoClock now = steadyNow);

  struct verdict {
    bool allowed = true;
    std::chrono::nanoseconds wait{0};  // time left of the lock-out when not allowed
  };
  // Never creates, changes or removes a record.
  verdict allowed(std::string_view address) const;
  void fail(std::string_view address);
  void reset(std::string_view address);
  // Removes the records whose lock-out is over and whose window is older than 900 s.
  void gc();

  std::optional<attemptRec> record(std::string_view address) const;
  std::size_t size() const;

 private:
  struct textHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view t) const { return std::hash<std::string_view>{}(t); }
  };
  void sweep(monoTime now);

  monoClock now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, attemptRec, textHash, std::equal_to<>> m_;
};

}  // namespace vesk
