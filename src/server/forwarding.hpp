#pragma once
// The inner workings of the reverse proxy: the state of one forwarded request and the two tasks
// that run for each attempt on a tunnel connection. pump() writes the request (header, then body
// pieces as the public client sends them) and afterwards watches the public connection for the
// client going away; relay() reads the response header and copies the response to the public
// client piece by piece. Both run on the connection's task, on the event-loop thread.

#include "server/tunnel_dialer.hpp"
#include "web/exchange.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::detail {

inline constexpr auto ioToken = boost::asio::as_tuple(boost::asio::use_awaitable);
inline constexpr std::size_t pieceSize = 32 * 1024;

// One forwarded request, alive for the proxy's serve() call.
struct forwarding {
  forwarding(web::exchange& e, std::chrono::milliseconds headerTimeout);

  web::exchange& ex;
  // The public request; its header is rewritten in place for the client's application, and its
  // body is read through it piece by piece.
  boost::beast::http::request_parser<boost::beast::http::buffer_body> req;
  std::chrono::milliseconds responseHeaderTimeout;
  std::string host;     // the Host header as received
  std::string address;  // the pool's key: lower-cased host:port
  std::string upgrade;  // the protocol the request asks to switch to; empty when none
  unsigned publicVersion = 11;
  bool publicKeepAlive = true;
  bool hasBody = false;
  bool head = false;
  bool wantsContinue = false;
  bool continueSent = false;
  bool bodyTouched = false;  // a piece of the public body has been read
  // One buffer per direction for the whole request: no allocation per piece. Left
  // uninitialised on purpose: clearing 64 KiB for every request showed up in profiles.
  std::array<char, pieceSize> up;
  std::array<char, pieceSize> down;

  // One attempt on one tunnel connection.
  connPtr conn;
  boost::beast::flat_buffer connBuf;
  std::optional<boost::beast::http::response_parser<boost::beast::http::buffer_body>> res;
  std::optional<boost::asio::cancellation_signal> pumpCancel;
  std::optional<boost::asio::cancellation_signal> relayCancel;
  std::uint64_t readBefore = 0;
  std::uint64_t writtenBefore = 0;
  bool pumpDone = false;
  bool pumpOk = false;  // the whole request was written
  bool stopPump = false;
  bool headerArrived = false;
  bool responseBegun = false;  // something went to the public client: no 502 any more
  bool responseDone = false;
  bool upgraded = false;
  std::string failure;      // why the attempt failed before the response began
  std::string abortReason;  // why pump() stopped relay()
};

void startAttempt(forwarding& f, connPtr conn);
boost::asio::awaitable<void> pump(forwarding& f);
boost::asio::awaitable<void> relay(forwarding& f);

// Calls fn with every comma-separated token of every value of the field, trimmed.
template <class Fields, class Name, class Fn>
void forEachToken(Fields const& f, Name name, Fn fn) {
  auto range = f.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view rest(it->value().data(), it->value().size());
    while (!rest.empty()) {
      auto comma = rest.find(',');
      auto token = rest.substr(0, comma);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) {
        token.remove_prefix(1);
      }
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) {
        token.remove_suffix(1);
      }
      if (!token.empty()) {
        fn(token);
      }
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
  }
}

// Whether the field holds the token, compared without regard to letter case.
template <class Fields, class Name>
bool hasToken(Fields const& f, Name name, std::string_view token) {
  bool found = false;
  forEachToken(f, name, [&found, token](std::string_view t) {
    if (boost::beast::iequals(boost::beast::string_view(t.data(), t.size()),
                              boost::beast::string_view(token.data(), token.size()))) {
      found = true;
    }
  });
  return found;
}

}  // namespace vesk::detail
