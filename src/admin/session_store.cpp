/*
 * Keeps signed-in sessions in a map under one mutex. create() draws a session token and a separate
 * CSRF token and stores the session's end time. lookup() returns the CSRF token and removes the
 * entry once it has expired. destroy() removes one session, and gc() removes every expired one.
 */
#include "admin/session_store.hpp"

#include "common/random.hpp"

#include <utility>

namespace vesk {

namespace {
constexpr std::size_t tokenBytes = 32;
}

sessionStore::sessionStore(monoClock now) : now_(std::move(now)) {}

sessionStore::tokens sessionStore::create() {
  // Drawn before the lock: the lock is never held across the random source.
  tokens t{randHex(tokenBytes), randHex(tokenBytes)};
  std::lock_guard lock(mu_);
  m_[t.session] = sessionEntry{t.csrf, now_() + sessionLifetime};
  return t;
}

std::optional<std::string> sessionStore::lookup(std::string_view token) {
  // An empty token, which sessionToken gives when there is no cookie, is refused before the lock
  // is taken.
  if (token.empty()) {
    return std::nullopt;
  }
  std::lock_guard lock(mu_);
  auto it = m_.find(token);
  if (it == m_.end()) {
    return std::nullopt;
  }
  // Strictly later: a session is still live at exactly its end time, and gc() keeps it then too.
  if (now_() > it->second.expiresAt) {
    m_.erase(it);
    return std::nullopt;
  }
  return it->second.csrf;
}

void sessionStore::destroy(std::string_view token) {
  std::lock_guard lock(mu_);
  if (auto it = m_.find(token); it != m_.end()) {
    m_.erase(it);
  }
}

void sessionStore::gc() {
  std::lock_guard lock(mu_);
  auto const now = now_();
  std::erase_if(m_, [now](auto const& kv) { return kv.second.expiresAt < now; });
}

std::size_t sessionStore::size() const {
  std::lock_guard lock(mu_);
  return m_.size();
}

}  // namespace vesk
