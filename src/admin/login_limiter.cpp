/*
 * Counts failed sign-ins per client address in a map guarded by one mutex. fail() opens or
 * restarts a record's window and sets a lock-out once the count reaches the threshold. allowed()
 * only reads when the lock-out ends, and reset() drops the record after a successful sign-in.
 * Stale records are swept on gc(), or by fail() once the map holds limiterSweepSize records.
 */
#include "admin/login_limiter.hpp"

#include <utility>

namespace vesk {

namespace {

bool windowOver(attemptRec const& r, monoTime now) {
  // A failure exactly 900 s after the window's start still counts in that window.
  return now - r.windowStart > failureWindow;
}

bool stale(attemptRec const& r, monoTime now) {
  // Both must hold, so a record that is still locked out, or whose window can still gain failures,
  // is kept.
  return r.lockedUntil < now && windowOver(r, now);
}

}  // namespace

loginLimiter::loginLimiter(monoClock now) : now_(std::move(now)) {}

loginLimiter::verdict loginLimiter::allowed(std::string_view address) const {
  std::lock_guard lock(mu_);
  auto it = m_.find(address);
  if (it == m_.end()) {
    return {};
  }
  auto const now = now_();
  if (now < it->second.lockedUntil) {
    return {false, it->second.lockedUntil - now};
  }
  return {};
}

void loginLimiter::fail(std::string_view address) {
  std::lock_guard lock(mu_);
  auto const now = now_();
  // When nothing is stale the map still grows, and the sweep then runs again on every later
  // failure.
  if (m_.size() >= limiterSweepSize) {
    sweep(now);
  }
  auto it = m_.find(address);
  if (it == m_.end()) {
    it = m_.emplace(std::string(address), attemptRec{0, now}).first;
  } else if (windowOver(it->second, now)) {
    it->second = attemptRec{0, now};
  }
  attemptRec& r = it->second;
  r.fails += 1;
  // With a threshold of 5, the fifth failure and each later one in the same window set the
  // lock-out to 900 s from that failure.
  if (r.fails >= failureThreshold) {
    r.lockedUntil = now + lockOut;
  }
}

void loginLimiter::reset(std::string_view address) {
  std::lock_guard lock(mu_);
  if (auto it = m_.find(address); it != m_.end()) {
    m_.erase(it);
  }
}

void loginLimiter::gc() {
  std::lock_guard lock(mu_);
  sweep(now_());
}

void loginLimiter::sweep(monoTime now) {
  std::erase_if(m_, [now](auto const& kv) { return stale(kv.second, now); });
}

std::optional<attemptRec> loginLimiter::record(std::string_view address) const {
  std::lock_guard lock(mu_);
  auto it = m_.find(address);
  if (it == m_.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::size_t loginLimiter::size() const {
  std::lock_guard lock(mu_);
  return m_.size();
}

}  // namespace vesk
