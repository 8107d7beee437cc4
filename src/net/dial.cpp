/*
 * Turns a "host:port" text into a connected TCP socket within a time limit. dialTCP splits the
 * address with splitHostPort, then races resolveAndConnect against a steady timer. A refused split
 * becomes an error of a private category through badAddress, whose messages are the bare reasons.
 * resolveAndConnect connects straight to a literal IP and numeric port, and otherwise resolves the
 * name and tries each result. On success it sets TCP_NODELAY. Connect, resolve and timer errors
 * travel as an error_code beside a socket rather than as exceptions.
 */
#include "net/dial.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

namespace vesk::net {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Splits at the last colon: "[::1]:80" gives host "::1" and port "80", while "::1:80" fails with
// too many colons. The port is not checked here and may be empty.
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

// The reasons splitHostPort gives, as error codes whose messages are those reasons.
constexpr std::string_view addressReasons[] = {"missing port in address",
                                               "too many colons in address",
                                               "missing ']' in address"};

class addressCategory final : public boost::system::error_category {
 public:
  char const* name() const noexcept override { return "vesk.address"; }
  std::string message(int code) const override {
    // Codes outside 0..2 read as the first reason, which keeps the index inside the table.
    return std::string(addressReasons[code >= 0 && code < 3 ? code : 0]);
  }
};

}  // namespace

// Matches by suffix, so the "address X: " prefix of the split text is ignored; text ending in no
// known reason maps to code 0.
error_code badAddress(std::string_view splitError) {
  static addressCategory const category;
  for (int code = 0; code < 3; ++code) {
    if (splitError.ends_with(addressReasons[code])) {
      return error_code{code, category};
    }
  }
  return error_code{0, category};
}

namespace {

// An address and numeric port as given, which need no lookup.
std::optional<tcp::endpoint> literalEndpoint(std::string const& host, std::string const& port) {
  error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  unsigned number = 0;
  // The whole port must parse: "80x", an empty port or 70000 all yield nullopt and send the dial
  // to the resolver instead.
  auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (ec || perr != std::errc{} || end != port.data() + port.size() || number > 65535) {
    return std::nullopt;
  }
  return tcp::endpoint{ip, static_cast<unsigned short>(number)};
}

// Host and port are taken by value so that the coroutine frame owns them across its suspensions.
asio::awaitable<std::tuple<error_code, tcp::socket>> resolveAndConnect(asio::any_io_executor ex,
                                                                        std::string host,
                                                                        std::string port) {
  tcp::socket socket{ex};
  error_code cec;
  // Most dials go to a literal address (local apps on 127.0.0.1): Asio's resolver would hand
  // each of them to its lookup thread and back.
  if (auto literal = literalEndpoint(host, port)) {
    std::tie(cec) = co_await socket.async_connect(*literal, tuple_awaitable);
  } else {
    tcp::resolver resolver{ex};
    // An empty host means this machine, as for a listen address.
    if (host.empty()) {
      host = "localhost";
    }
    auto [rec, endpoints] = co_await resolver.async_resolve(host, port, tuple_awaitable);
    if (rec) {
      co_return std::tuple{rec, std::move(socket)};
    }
    // Tries each resolved endpoint in turn; the error reported is the last attempt's.
    std::tie(cec, std::ignore) = co_await asio::async_connect(socket, endpoints, tuple_awaitable);
  }
  if (!cec) {
    // TCP_NODELAY is best effort: failing to set it still returns the connected socket.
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
    co_return std::tuple{badAddress(split.error().text), tcp::socket{ex}};
  }
  asio::steady_timer timer{ex, timeout};
  // The || operator finishes with whichever operation completes first and cancels the other; index
  // 0 holds the connect tuple, index 1 the timer's.
  auto outcome = co_await (resolveAndConnect(ex, split->host, split->port) ||
                           timer.async_wait(tuple_awaitable));
  if (outcome.index() == 1) {
    co_return std::tuple{error_code{asio::error::timed_out}, tcp::socket{ex}};
  }
  co_return std::move(std::get<0>(outcome));
}

}  // namespace vesk::net
