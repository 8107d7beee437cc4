#include "client/control_dial.hpp"

#include "net/dial.hpp"
#include "net/tls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace vesk::client {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// One client TLS context for the process: it holds no per-connection state (the pin is
// installed on each stream).
asio::ssl::context& clientContext() {
  static asio::ssl::context ctx = net::makeClientTLSContext();
  return ctx;
}

// The handshake within what is left of the time-out; the timer closes the socket when it runs
// out, which fails the handshake.
asio::awaitable<error_code> handshakeWithin(asio::ssl::stream<tcp::socket>& s,
                                            std::chrono::steady_clock::time_point deadline,
                                            bool& timedOut) {
  asio::steady_timer timer{s.get_executor(), deadline};
  timer.async_wait([&s, &timedOut](error_code ec) {
    if (!ec) {
      timedOut = true;
      error_code ignored;
      s.lowest_layer().close(ignored);
    }
  });
  auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::client,
                                         asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  co_return ec;
}

}  // namespace

asio::awaitable<result<std::unique_ptr<mux::transport>>> dialControl(
    asio::any_io_executor ex, std::string const& address, sessionOptions const& opt,
    std::chrono::milliseconds timeout) {
  auto const deadline = std::chrono::steady_clock::now() + timeout;
  auto [ec, socket] = co_await net::dialTCP(ex, address, timeout);
  if (ec) {
    co_return fail(ec.message());
  }
  if (opt.noTLS) {
    co_return mux::makeTransport(std::move(socket));
  }
  asio::ssl::stream<tcp::socket> s{std::move(socket), clientContext()};
  net::pinCheck pin{opt.fingerprint, opt.insecure};
  net::installPinCheck(s, pin);
  bool timedOut = false;
  auto hec = co_await handshakeWithin(s, deadline, timedOut);
  if (hec) {
    if (!pin.mismatch().empty()) {
      co_return fail(pin.mismatch());
    }
    co_return fail(timedOut ? error_code{asio::error::timed_out}.message() : hec.message());
  }
  co_return mux::makeTransport(std::move(s));
}

}  // namespace vesk::client
