#pragma once
// The client's local management API: HTTP on a loopback address with the one resource
// "/tunnels" (GET the status, POST to add a tunnel, DELETE ?name= to remove one), behind the
// host and origin guard. It runs in tasks of its own on the client's event loop for the life of
// the process; the client state must outlive it.

#include "client/client_state.hpp"
#include "common/result.hpp"
#include "protocol/deadlines.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <string>

namespace vesk::client_api {

// Time limits of the API; tests shrink them.
struct apiSettings {
  // A request's header must be complete within this; nothing else on a connection is timed.
  std::chrono::milliseconds headerRead{10000};
  // How long an add or a removal waits for the tunnel server.
  std::chrono::steady_clock::duration ctlDeadline = protocol::exchangeDeadlines{}.ctlRequestClient;
};

// Listens on `address`, logs the address actually bound and starts serving; returns at once
// with that address. When the address cannot be listened on, logs "local API disabled: ..."
// and returns the error: the client goes on without the API.
result<std::string> serveClientAPI(boost::asio::any_io_executor ex, client::clientState& st,
                                   std::string const& address, apiSettings settings = {});

}  // namespace vesk::client_api
