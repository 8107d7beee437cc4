#pragma once
// Connecting out over TCP with a time-out, the name resolved at the moment of the call (never
// cached). The new socket has TCP_NODELAY set: a tunnel must not hold back the small last
// segment of an answer.

#include "common/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <string_view>
#include <tuple>

namespace vesk::net {

// Splits "host:port" ("[v6]:port" too); fails with "address X: missing port in address" and
// the like when there is no port.
struct hostPort {
  std::string host;
  std::string port;
};
result<hostPort> splitHostPort(std::string_view address);

// The error of a dial to an address that splitHostPort refused, from that refusal's text: its
// message is the reason alone ("missing port in address", "too many colons in address"...).
boost::system::error_code badAddress(std::string_view splitError);

// Resolves and connects within `timeout`. The error is the resolver's or the last connect's,
// timed_out when the time ran out, or badAddress(...) when the address does not split.
boost::asio::awaitable<std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket>>
dialTCP(boost::asio::any_io_executor ex, std::string_view address,
        std::chrono::steady_clock::duration timeout);

}  // namespace vesk::net
