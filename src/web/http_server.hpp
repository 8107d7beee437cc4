#pragma once
// An HTTP/1.1 server on Beast: accepts connections on a listener and runs one task per
// connection that reads requests (header within a deadline, idle keep-alive bounded) and hands
// each to the handler. Runs on the listener's executor; the handler must outlive the server.

#include "web/exchange.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>

namespace vesk::web {

class httpHandler {
 public:
  virtual ~httpHandler() = default;
  // Answers one request. The connection is reused afterwards when ex.keepAlive() holds.
  virtual boost::asio::awaitable<void> serve(exchange& ex) = 0;
};

struct httpTimeouts {
  std::chrono::milliseconds headerRead{15000};  // from the first byte wait to the end of the header
  std::chrono::milliseconds idle{120000};        // an idle keep-alive connection is closed after
};

// Accepts for ever. A temporary accept failure (out of descriptors, a connection aborted before
// it was accepted) is logged with `logPrefix` and retried after a growing pause; the result is
// the error that ended the listener (closed or broken).
boost::asio::awaitable<boost::system::error_code> serveHTTP(boost::asio::ip::tcp::acceptor& listener,
                                                            httpHandler& handler, httpTimeouts timeouts,
                                                            std::string logPrefix);

// Serves one accepted connection until it closes; exposed for tests.
boost::asio::awaitable<void> serveHTTPConnection(boost::asio::ip::tcp::socket socket,
                                                 httpHandler& handler, httpTimeouts timeouts);

}  // namespace vesk::web
