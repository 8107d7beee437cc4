#pragma once
// The client's connection loop: connect to the server, hand over the subdomains, serve the
// streams the server opens, and when the session ends wait (1, 2, 4 ... 30 s) and connect again.
// Runs in the process's main task.

#include "client/client_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

namespace vesk::client {

struct sessionOptions {
  std::string token;
  bool noTLS = false;
  bool insecure = false;
  std::string fingerprint;
};

// How one session ended: the error that the reconnect line shows, or a refusal by the server,
// which is final.
struct sessionEnd {
  std::string error;
  bool rejected = false;
};

// One pass: connect, handshake, serve streams until the session ends. Resets the backoff to the
// first wait once the server accepted the handshake.
boost::asio::awaitable<sessionEnd> runSession(clientState& st, sessionOptions const& opt,
                                              std::chrono::milliseconds& backoff);

// Runs sessions for ever; returns only when the server refused the handshake (the refusal has
// been logged and the process should end with status 1).
boost::asio::awaitable<void> connectionLoop(clientState& st, sessionOptions opt);

}  // namespace vesk::client
