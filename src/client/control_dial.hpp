#pragma once
// Connecting to the server's control port: TCP, then (unless plain TCP was chosen) a TLS
// handshake whose certificate check is the fingerprint pin; both within one time-out.

#include "client/connection_loop.hpp"
#include "common/result.hpp"
#include "mux/transport.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace vesk::client {

// The connection for the session, or the connect or handshake error (a failed pin reports its
// got/want text).
boost::asio::awaitable<result<std::unique_ptr<mux::transport>>> dialControl(
    boost::asio::any_io_executor ex, std::string const& address, sessionOptions const& opt,
    std::chrono::milliseconds timeout);

}  // namespace vesk::client
