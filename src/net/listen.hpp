#pragma once

#include "common/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string_view>

namespace vesk::net {

// A listener on "host:port"; an empty host means every interface (both IPv6 and IPv4 where the
// machine has IPv6). Port 0 picks a free port. Fails with "listen tcp ADDR: <reason>".
result<boost::asio::ip::tcp::acceptor> listenTCP(boost::asio::any_io_executor ex,
                                                 std::string_view address);

}  // namespace vesk::net
