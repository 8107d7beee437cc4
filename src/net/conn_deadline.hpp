#pragma once
// A deadline on a whole connection, as the control handshake needs: when it passes, the
// connection is closed and every later read or write through the wrapped transport fails with a
// time-out, so a session over it ends with that error. Clearing it in time leaves the connection
// alone. Shared by the wrapped transport and its owner; used only from the connection's executor.

#include "mux/transport.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace vesk::net {

class connDeadline : public std::enable_shared_from_this<connDeadline> {
 public:
  explicit connDeadline(boost::asio::any_io_executor ex) : timer_(std::move(ex)) {}

  // What closes the connection when the deadline passes, before a transport is wrapped (for
  // instance the raw socket during a TLS handshake).
  void onExpire(std::function<void()> closer) { closer_ = std::move(closer); }

  // The transport to give the session: it closes `inner` when the deadline passes.
  std::unique_ptr<mux::transport> wrap(std::unique_ptr<mux::transport> inner);

  void expireAfter(std::chrono::steady_clock::duration d);
  void clear();
  bool expired() const { return expired_; }

 private:
  friend class deadlineTransport;
  boost::asio::steady_timer timer_;
  std::function<void()> closer_;
  bool expired_ = false;
  std::uint64_t generation_ = 0;
};

}  // namespace vesk::net
