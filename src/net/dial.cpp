#include "net/dial.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>
#include <variant>

namespace vesk::net {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

result<hostPort> splitHostPort(std::string_view address) {
  std::string const quoted = "address " + std::string(address);
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return fail(quoted + ": missing port in address");
  }
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') {
      return fail(quoted + ": missing ']' in address");
    }
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return fail(quoted + ": too many colons in address");
  }
  return hostPort{std::string(host), std::string(port)};
}

namespace {

asio::awaitable<std::tuple<error_code, tcp::socket>> resolveAndConnect(asio::any_io_executor ex,
                                                                        std::string host,
                                                                        std::string port) {
  tcp::resolver resolver{ex};
  tcp::socket socket{ex};
  // An empty host means this machine, as for a listen address.
  if (host.empty()) {
    host = "localhost";
  }
  auto [rec, endpoints] = co_await resolver.async_resolve(host, port, tuple_awaitable);
  if (rec) {
    co_return std::tuple{rec, std::move(socket)};
  }
  auto [cec, ep] = co_await asio::async_connect(socket, endpoints, tuple_awaitable);
  if (!cec) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
  }
  co_return std::tuple{cec, std::move(socket)};
}

}  // namespace

asio::awaitable<std::tuple<error_code, tcp::socket>> dialTCP(
    asio::any_io_executor ex, std::string_view address, std::chrono::steady_clock::duration timeout) {
  auto split = splitHostPort(address);
  if (!split) {
    co_return std::tuple{error_code{asio::error::invalid_argument}, tcp::socket{ex}};
  }
  asio::steady_timer timer{ex, timeout};
  auto outcome = co_await (resolveAndConnect(ex, split->host, split->port) ||
                           timer.async_wait(tuple_awaitable));
  if (outcome.index() == 1) {
    co_return std::tuple{error_code{asio::error::timed_out}, tcp::socket{ex}};
  }
  co_return std::move(std::get<0>(outcome));
}

}  // namespace vesk::net
