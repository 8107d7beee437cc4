#pragma once
// One request on a server connection: the parsed header, the connection it came on and the
// buffer that may already hold bytes of its body. Handlers read the body (if they want it) and
// write exactly one answer. Owned by the connection's task; used only from it.

#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::web {

namespace http = boost::beast::http;

using requestHeader = http::request_header<>;
using response = http::response<http::string_body>;

class exchange {
 public:
  exchange(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
           http::request_parser<http::empty_body>& parser, std::string remoteAddress);

  // Valid before and after readBody (which moves the header into the body parser).
  requestHeader const& header() const {
    return bodyParser_ ? bodyParser_->get().base() : parser_.get().base();
  }
  std::string_view target() const { return header().target(); }
  std::string const& remoteAddress() const { return remoteAddress_; }

  // The whole body, at most `cap` bytes; fails when it is longer or cannot be read.
  boost::asio::awaitable<result<std::string>> readBody(std::size_t cap);

  // The first `cap` bytes of the body (all of it when shorter), for readers that take only a
  // leading value; `whole` is false when the body went on. What is left unread ends the
  // connection after the answer. Fails only when the body cannot be read.
  struct bodyPrefix {
    std::string bytes;
    bool whole = true;
  };
  boost::asio::awaitable<result<bodyPrefix>> readBodyPrefix(std::size_t cap);

  // Writes the answer (Content-Length set from the body). Afterwards keepAlive() tells whether
  // the connection may serve another request.
  boost::asio::awaitable<void> reply(response res);

  bool keepAlive() const { return keepAlive_; }
  void closeAfter() { keepAlive_ = false; }

  // For handlers that take over the connection (the reverse proxy streams bodies itself).
  boost::beast::tcp_stream& stream() { return stream_; }
  boost::beast::flat_buffer& buffer() { return buffer_; }
  http::request_parser<http::empty_body>& parser() { return parser_; }
  // The handler consumed the request body by itself.
  void markBodyRead() { bodyRead_ = true; }
  bool bodyRead() const { return bodyRead_ || parser_.is_done(); }

 private:
  boost::beast::tcp_stream& stream_;
  boost::beast::flat_buffer& buffer_;
  http::request_parser<http::empty_body>& parser_;
  std::optional<http::request_parser<http::string_body>> bodyParser_;
  std::string remoteAddress_;
  bool keepAlive_ = true;
  bool bodyRead_ = false;
};

// A plain-text error answer: the text and a line feed, "text/plain; charset=utf-8", nosniff.
response plainTextError(http::status status, std::string_view text);

// A JSON answer: "application/json; charset=utf-8", the compact value and a line feed.
response jsonAnswer(http::status status, boost::json::value const& v);

// {"error":"..."} with the status.
response jsonError(http::status status, std::string_view text);

// The first value of a query parameter in a request target ("/p?a=1&b=2"), URL-decoded; empty
// when absent.
std::string queryParam(std::string_view target, std::string_view name);

// The path of a request target, without the query.
std::string_view targetPath(std::string_view target);

}  // namespace vesk::web
