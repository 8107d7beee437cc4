#pragma once
// The accept loop shared by every listener of the program. A temporary failure (out of file
// descriptors or memory, a connection aborted before it was accepted) must not take a listener
// down for everyone: it is logged and accepting resumes after a pause that grows from 100 ms to
// 1 s. Only a listener that is closed or broken ends the loop.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <string>

namespace vesk::net {

bool isTemporaryAcceptError(boost::system::error_code ec);

// Calls onAccept for every accepted connection (which starts a task for it and returns at once).
// Temporary failures are logged as `logPrefix` + ": " + the error. Returns the fatal error.
boost::asio::awaitable<boost::system::error_code> acceptLoop(
    boost::asio::ip::tcp::acceptor& listener,
    std::function<void(boost::asio::ip::tcp::socket)> onAccept, std::string logPrefix);

// "host:port" of an endpoint, IPv6 hosts in square brackets.
std::string endpointText(boost::asio::ip::tcp::endpoint const& ep);

}  // namespace vesk::net
