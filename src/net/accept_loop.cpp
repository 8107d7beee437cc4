/*
 * Accepts connections in a loop and hands each socket to onAccept. On a failure that
 * isTemporaryAcceptError recognises, it waits a doubling pause and tries again; any other failure
 * is returned. It also formats TCP endpoints for log lines.
 */
#include "net/accept_loop.hpp"

#include "common/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

namespace vesk::net {

namespace asio = boost::asio;
using boost::system::error_code;

bool isTemporaryAcceptError(error_code ec) {
  namespace err = asio::error;
  return ec == err::no_descriptors || ec == err::no_buffer_space || ec == err::no_memory ||
         ec == err::connection_aborted || ec == err::connection_reset || ec == err::interrupted ||
         ec == err::try_again || ec == err::access_denied ||
         ec == error_code(EPROTO, boost::system::system_category()) ||
         ec == error_code(ENFILE, boost::system::system_category());
}

asio::awaitable<error_code> acceptLoop(asio::ip::tcp::acceptor& listener,
                                       std::function<void(asio::ip::tcp::socket)> onAccept,
                                       std::string logPrefix) {
  constexpr auto firstPause = std::chrono::milliseconds{100};
  constexpr auto longestPause = std::chrono::milliseconds{1000};
  auto pause = firstPause;
  asio::steady_timer timer{listener.get_executor()};
  for (;;) {
    auto [ec, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      // A success resets the back-off, so a later burst of failures starts again at 100 ms.
      pause = firstPause;
      onAccept(std::move(socket));
      continue;
    }
    if (!isTemporaryAcceptError(ec)) {
      co_return ec;
    }
    logLine(logPrefix + ": " + ec.message() + "; retrying in " +
            std::to_string(pause.count()) + "ms");
    timer.expires_after(pause);
    // The timer's result is ignored: the loop retries whether the wait ran out or was cut short.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Pauses run 100, 200, 400 and 800 ms, then stay at 1000 ms.
    pause = std::min(pause * 2, longestPause);
  }
}

std::string endpointText(asio::ip::tcp::endpoint const& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) {
      return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string() + ":" +
             std::to_string(ep.port());
    }
    return "[" + v6.to_string() + "]:" + std::to_string(ep.port());
  }
  return addr.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace vesk::net
