#pragma once
// The signed-in browsers: session token -> CSRF token and end time. Memory only; one store per
// dashboard, safe from any thread (one lock held for each whole operation).

#include "admin/clock.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vesk {

inline constexpr auto sessionLifetime = std::chrono::hours{12};

class sessionStore {
 public:
  explicit sessionStore(monoClock now = steadyNow);

  struct tokens {
    std::string session;  // 64 hex characters, travels in the cookie
    std::string csrf;     // 64 hex characters, drawn separately
  };
  // Opens a session that ends 12 hours from now, however much it is used.
  tokens create();
  // The session's CSRF token while the token names a live session. An expired session found
  // here is removed.
  std::optional<std::string> lookup(std::string_view token);
  void destroy(std::string_view token);
  // Removes every expired session.
  void gc();

  std::size_t size() const;

 private:
  struct sessionEntry {
    std::string csrf;
    monoTime expiresAt;
  };
  struct textHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view t) const { return std::hash<std::string_view>{}(t); }
  };

  monoClock now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, sessionEntry, textHash, std::equal_to<>> m_;
};

}  // namespace vesk
