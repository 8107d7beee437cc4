#pragma once
// clientState: everything the client process shares between its tasks, created once at start
// and passed by reference: the live tunnels, the state file, the server address and the current
// session. The session members are guarded by one mutex held for a single read or write.

#include "client/state_file.hpp"
#include "client/tunnel_set.hpp"
#include "mux/session.hpp"
#include "mux/settings.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace vesk::client {

// Time-outs and waits of the connection loop; tests shrink them.
struct clientTimings {
  std::chrono::milliseconds dialTimeout{10000};       // TCP connect plus TLS handshake
  std::chrono::milliseconds handshakeTimeout{15000};  // from session start to the reply
  std::chrono::milliseconds targetDialTimeout{10000};
  std::chrono::milliseconds firstBackoff{1000};
  std::chrono::milliseconds longestBackoff{30000};
  mux::settings session;
};

class clientState {
 public:
  clientState(tunnelTable initial, std::string serverAddr, std::string statePath,
              tunnelTable baseline, clientTimings timings = {})
      : tunnels(std::move(initial)),
        serverAddr(std::move(serverAddr)),
        state(std::move(statePath), std::move(baseline)),
        timings(timings) {}

  clientState(clientState const&) = delete;
  clientState& operator=(clientState const&) = delete;

  tunnelSet tunnels;
  std::string const serverAddr;
  stateFile state;
  clientTimings const timings;

  void setSession(std::shared_ptr<mux::session> s, std::string domain);
  // Forgets the session; the domain and the connection time stay for the local API.
  void clearSession();

  struct sessionView {
    std::shared_ptr<mux::session> sess;  // null while disconnected
    std::string domain;
    std::chrono::system_clock::time_point connectedAt;
  };
  sessionView session() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<mux::session> sess_;
  std::string domain_;
  std::chrono::system_clock::time_point connectedAt_{};
};

}  // namespace vesk::client
