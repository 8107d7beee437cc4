#pragma once
// The reverse proxy's transport: tunnel connections kept idle per host:port for reuse by later
// requests to the same host, closed after a while unused or all at once when the owner of a name
// may have changed.

#include "common/result.hpp"
#include "server/tunnel_dialer.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace vesk {

// Limits of the transport; tests shrink the time-outs.
struct transportSettings {
  std::size_t maxIdlePerHost = 16;
  std::chrono::milliseconds idleTimeout{30000};
  // From the end of writing a request to the end of its response's header.
  std::chrono::milliseconds responseHeaderTimeout{60000};
};

// One pool for the whole server process, used only on the event-loop thread. Connections are
// made only by the dial function (dialTunnel at run time).
class streamPool {
 public:
  using dialFunction = std::function<boost::asio::awaitable<result<connPtr>>(std::string)>;

  struct lease {
    connPtr conn;
    bool reused = false;  // it served a request before
  };

  streamPool(boost::asio::any_io_executor ex, dialFunction dial, transportSettings s = {});
  ~streamPool();
  streamPool(streamPool const&) = delete;
  streamPool& operator=(streamPool const&) = delete;

  // An idle connection to `address` that is still usable, or a new one. Idle connections whose
  // stream has ended (their session closed, or the far end closed them) are dropped here.
  boost::asio::awaitable<result<lease>> get(std::string address);
  // A new connection, never an idle one.
  boost::asio::awaitable<result<lease>> dial(std::string address);
  // Keeps a connection that finished a request cleanly; closes it when the host has enough.
  void put(std::string const& address, connPtr conn);
  // Closes every idle connection.
  void closeIdle();

  std::size_t idleCount(std::string const& address) const;
  transportSettings const& settings() const { return settings_; }

 private:
  struct state;
  connPtr takeIdle(std::string const& address);
  static void sweep(std::shared_ptr<state> const& st);
  static void armSweep(std::shared_ptr<state> const& st);

  dialFunction dial_;
  transportSettings const settings_;
  // Shared with the idle timer's handler, which must not outlive it.
  std::shared_ptr<state> st_;
};

// Whether an idle connection can still carry a request: asks without waiting whether anything
// (data, the end of the stream, a reset) arrived while it was idle.
boost::asio::awaitable<bool> stillUsable(countingConn& conn);

}  // namespace vesk
