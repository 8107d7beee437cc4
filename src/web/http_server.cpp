#include "web/http_server.hpp"

#include "common/spawn.hpp"
#include "net/accept_loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <utility>

namespace vesk::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

bool isParseError(error_code ec) {
  return ec.category() == beast::http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// A request that could not be parsed gets a short answer and the connection ends, as any
// HTTP/1.1 server does: the bytes after a broken head cannot be trusted.
asio::awaitable<void> refuseMalformed(beast::tcp_stream& stream, error_code ec) {
  bool const tooLarge = ec == http::error::header_limit;
  auto status = tooLarge ? http::status::request_header_fields_too_large : http::status::bad_request;
  response res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = tooLarge ? "431 Request Header Fields Too Large" : "400 Bad Request";
  res.prepare_payload();
  stream.expires_after(std::chrono::seconds{5});
  co_await http::async_write(stream, res, tuple_awaitable);
}

// Waits until the next request's first byte arrives, at most `idle`.
asio::awaitable<bool> awaitNextRequest(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                       std::chrono::milliseconds idle) {
  if (buffer.size() > 0) {
    co_return true;
  }
  stream.expires_after(idle);
  auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), tuple_awaitable);
  buffer.commit(n);
  co_return !ec && n > 0;
}

}  // namespace

asio::awaitable<void> serveHTTPConnection(asio::ip::tcp::socket socket, httpHandler& handler,
                                          httpTimeouts timeouts) {
  error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  auto peer = socket.remote_endpoint(ignored);
  std::string const remote = ignored ? std::string{} : net::endpointText(peer);
  beast::tcp_stream stream{std::move(socket)};
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    if (!first && !co_await awaitNextRequest(stream, buffer, timeouts.idle)) {
      break;
    }
    stream.expires_after(timeouts.headerRead);
    http::request_parser<http::empty_body> parser;
    // No cap here: the header parser would refuse every body over its default 1 MB before any
    // handler runs (uploads through the tunnel included); handlers cap what they read.
    parser.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, tuple_awaitable);
    if (ec) {
      if (isParseError(ec)) {
        co_await refuseMalformed(stream, ec);
      }
      break;
    }
    stream.expires_never();
    exchange ex{stream, buffer, parser, remote};
    co_await handler.serve(ex);
    if (!ex.keepAlive()) {
      break;
    }
  }
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  stream.close();
}

asio::awaitable<error_code> serveHTTP(asio::ip::tcp::acceptor& listener, httpHandler& handler,
                                      httpTimeouts timeouts, std::string logPrefix) {
  auto ex = listener.get_executor();
  auto onAccept = [ex, &handler, timeouts](asio::ip::tcp::socket s) {
    spawnTask(ex, serveHTTPConnection(std::move(s), handler, timeouts), "http connection");
  };
  co_return co_await net::acceptLoop(listener, onAccept, std::move(logPrefix));
}

}  // namespace vesk::web
