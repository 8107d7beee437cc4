#pragma once
// The server's table of connected tunnel clients: who serves each subdomain, every client's list
// of names, the capacity, and a consistent picture for the dashboard. One registry lives for the
// whole process; every operation takes its lock for itself, so it is safe from any thread.

#include "common/result.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vesk::mux {
class session;
}

namespace vesk {

inline constexpr std::size_t maxSubdomainsPerClient = 50;

// One admitted client, shared by the registry, the client's tasks, its data streams and the
// dashboard; compared by identity. id, sess, remoteAddr and connectedAt are set before it is
// registered and never change; subdomains is guarded by the registry's lock; the counters are
// atomic and need no lock.
struct tunnelClient {
  std::string id;
  std::shared_ptr<mux::session> sess;
  std::string remoteAddr;
  std::vector<std::string> subdomains;
  std::chrono::system_clock::time_point connectedAt;
  std::atomic<std::int64_t> requests{0};
  std::atomic<std::int64_t> bytesToHome{0};
  std::atomic<std::int64_t> bytesFromHome{0};
  std::atomic<std::int64_t> activeStreams{0};
  // Replaces the session's answer when set; lets tests stand in for a session.
  std::function<bool()> closedProbe;

  // Whether the session has ended, asked without waiting. A client without a session is live.
  bool sessionClosed() const;
};

// One row of a snapshot: the live record and a copy of its names taken under the lock.
struct clientView {
  std::shared_ptr<tunnelClient> c;
  std::vector<std::string> subs;
};

class registry {
 public:
  explicit registry(std::int64_t max);

  std::shared_ptr<tunnelClient> get(std::string_view subdomain) const;
  std::shared_ptr<tunnelClient> byId(std::string_view id) const;
  // Registers the client with its subdomains; fails when full or a name is held by a live client.
  result<void> add(std::shared_ptr<tunnelClient> const& c);
  // Unregisters the client; returns every name it held, those taken over by others included.
  std::vector<std::string> remove(std::shared_ptr<tunnelClient> const& c);
  std::vector<std::string> subsOf(std::shared_ptr<tunnelClient> const& c) const;
  result<void> addSubs(std::shared_ptr<tunnelClient> const& c,
                       std::vector<std::string> const& names);
  // Returns the names actually removed, in the order given.
  std::vector<std::string> removeSubs(std::shared_ptr<tunnelClient> const& c,
                                      std::vector<std::string> const& names);
  result<void> rename(std::shared_ptr<tunnelClient> const& c, std::string const& from,
                      std::string const& to);
  // Every registered client, latest connectedAt first.
  std::vector<clientView> snapshot() const;

 private:
  struct textHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  using clientTable =
      std::unordered_map<std::string, std::shared_ptr<tunnelClient>, textHash, std::equal_to<>>;

  // Whether a live client other than c holds the name.
  bool heldByOtherLive(std::string_view name, tunnelClient const* c) const;

  mutable std::shared_mutex mu_;
  clientTable bySub_;
  clientTable byID_;
  std::int64_t max_;
};

}  // namespace vesk
