/*
 * Turns an API address and path into a dial address, a Host header and a request target, then
 * sends one HTTP/1.1 request over TCP and reads back a status answer. apiCallAsync runs the steps
 * in order: apiTargetOf, dialTCP, makeRequest, async_write, async_read_header, readAnswerBody and
 * decodeAnswer. One deadline, taken before dialing, bounds every stream operation after the
 * connect. A dial, write or header-read failure becomes the single "unreachable" failure, while a
 * non-200 answer carries the server's text. apiCall runs the coroutine on a private one-thread
 * io_context for callers without an event loop.
 */
#include "client_api/api_call.hpp"

#include "common/json.hpp"
#include "common/text.hpp"
#include "net/dial.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <array>
#include <exception>

namespace vesk::client_api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
// Completion token that yields (error_code, result) tuples instead of throwing, so each step
// checks its error by value.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

// Upper bound on the answer body kept, 1 MiB; readAnswerBody trims anything past it.
constexpr std::size_t answerCap = 1048576;

// Bytes refused inside a host name; control bytes are already rejected by parseAuthority before
// this is used.
bool badHostChar(char c) {
  return c == ' ' || c == '{' || c == '}' || c == '|' || c == '\\' || c == '^' || c == '`';
}

// Splits "host[:port]" into the dial address and Host header; `url` only labels error messages.
// For example, "localhost:4040" gives dial and host "localhost:4040", and "localhost" gives dial
// "localhost:80" and host "localhost".
result<apiTarget> parseAuthority(std::string_view authority, std::string const& url) {
  std::string const prefix = "parse " + quote(url) + ": ";
  for (char c : authority) {
    auto const b = static_cast<unsigned char>(c);
    // Control bytes and DEL anywhere in the authority fail before any splitting.
    if (b < 0x20 || b == 0x7f) {
      return fail(prefix + "net/url: invalid control character in URL");
    }
  }
  std::string_view host = authority;
  std::string_view port;
  auto close = authority.rfind(']');
  auto colon = authority.rfind(':');
  // Only a colon after the last "]" separates a port, so "[::1]:8080" splits at its final colon,
  // while "[::1]" alone keeps all its colons in the host.
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // An empty port passes this test, so "h:" becomes dial "h:80" with Host "h"; the error's quote
  // starts at the colon, which is only reached when a port exists.
  if (port.find_first_not_of("0123456789") != std::string_view::npos) {
    return fail(prefix + "invalid port " + quote(authority.substr(colon)) + " after host");
  }
  for (char c : host) {
    if (badHostChar(c)) {
      return fail(prefix + "invalid character " + quote(std::string_view(&c, 1)) +
                  " in host name");
    }
  }
  apiTarget ep;
  // The dial address always carries a port; the Host header keeps the authority as written only
  // when a port was given.
  ep.dial = std::string(host) + ":" + (port.empty() ? std::string("80") : std::string(port));
  ep.host = port.empty() ? std::string(host) : std::string(authority);
  return ep;
}

using request = http::request<http::string_body>;

// A request line must not hold white space, control bytes, a fragment mark or raw non-ASCII
// bytes: those are percent-encoded, everything else goes as typed.
std::string escapeTarget(std::string_view target) {
  // Upper-case hex digits indexed by each nibble of the escaped byte.
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : target) {
    auto const b = static_cast<unsigned char>(c);
    // The range b <= 0x20 includes the space, and b >= 0x7f covers DEL and every non-ASCII byte;
    // for example "a b" becomes "a%20b" and "#" becomes "%23".
    if (b <= 0x20 || b >= 0x7f || c == '#') {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

// Builds the one request of a call: the method as given, the escaped target, Host and User-Agent,
// and for an add a JSON body with its content type.
request makeRequest(std::string const& method, std::string const& target, std::string const& host,
                    std::optional<addRequest> const& body) {
  request req;
  req.method_string(method);
  req.target(escapeTarget(target));
  // 11 means HTTP/1.1, under which the Host header set next is required.
  req.version(11);
  req.set(http::field::host, host);
  req.set(http::field::user_agent, "vesk");
  if (body) {
    boost::json::object o;  // keys in ascending order
    o["name"] = body->name;
    o["target"] = body->target;
    req.body() = encodeJSON(o);
    req.set(http::field::content_type, "application/json");
  }
  // Lets Beast derive the framing header from the body, so a request without a body and an add
  // request are both framed correctly.
  req.prepare_payload();
  return req;
}

// The answer's body, at most answerCap bytes; a read error only shortens it.
asio::awaitable<std::string> readAnswerBody(beast::tcp_stream& stream, beast::flat_buffer& buf,
                                            http::response_parser<http::buffer_body>& parser) {
  // Reads through a buffer_body: each pass lends `chunk` to the parser, which lowers body().size
  // by the number of bytes it wrote.
  std::string body;
  std::array<char, 16384> chunk;
  // The cap is checked only between reads, so one pass can overshoot by up to a chunk; e.g.
  // 1,040,000 bytes plus 16,384 gives 1,056,384, resized below to 1,048,576.
  while (!parser.is_done() && body.size() < answerCap) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto [ec, n] = co_await http::async_read(stream, buf, parser, tuple_awaitable);
    // The bytes received are the chunk size minus the room the parser left unused.
    body.append(chunk.data(), chunk.size() - parser.get().body().size);
    // need_buffer only means the chunk filled up, so the loop goes on; any other error, such as
    // the stream deadline passing, ends it with what was read so far.
    if (ec && ec != http::error::need_buffer) {
      break;
    }
  }
  if (body.size() > answerCap) {
    body.resize(answerCap);
  }
  co_return body;
}

// A refusal's text: its "error" member, or else the whole body trimmed.
std::string refusalText(std::string const& body) {
  // `text` stays empty unless the body is one JSON value whose "error" member binds; a failed bind
  // clears any partial value.
  std::string text;
  if (auto v = parseOneValue(body, body.size())) {
    std::array<jsonField, 1> const fields{{{"error", &text}}};
    if (!bindFields(*v, fields, unknownMembers::ignore)) {
      text.clear();
    }
  }
  // The fallback covers plain-text refusals, such as the guard's 403 text, and JSON without an
  // "error" member.
  if (text.empty()) {
    text = std::string(trimSpace(body));
  }
  return text;
}

// Any status but 200 is a refusal carrying the server's text; a 200 body must parse as exactly one
// JSON value before decodeStatus reads it.
result<apiLocalStatus> decodeAnswer(unsigned status, std::string const& body) {
  if (status != 200) {
    return fail(refusalText(body));
  }
  auto v = parseOneValue(body, body.size());
  if (!v) {
    return v.error();
  }
  return decodeStatus(*v);
}

}  // namespace

result<apiTarget> apiTargetOf(std::string const& address, std::string const& path) {
  std::string const url = "http://" + address + path;
  // What follows the authority ("/", "?" or "#") belongs to the path, as in any URL.
  auto const split = std::min(address.find_first_of("/?#"), address.size());
  auto ep = parseAuthority(std::string_view(address).substr(0, split), url);
  if (ep) {
    ep->target = address.substr(split) + path;
  }
  return ep;
}

asio::awaitable<result<apiLocalStatus>> apiCallAsync(std::string address, std::string method,
                                                     std::string path,
                                                     std::optional<addRequest> body,
                                                     std::chrono::steady_clock::duration limit) {
  // Fixed before dialing: the dial gets the whole limit, and the stream expiry below uses what
  // remains of it.
  auto const deadline = std::chrono::steady_clock::now() + limit;
  auto ep = apiTargetOf(address, path);
  if (!ep) {
    co_return ep.error();
  }
  // Built once and returned for every way of not reaching the API.
  failure const unreachable =
      fail("no running vesk client at " + address + " (is the service up? use -api)");
  // An address such as "" or "/x" leaves an empty authority and so no Host.
  if (ep->host.empty()) {
    co_return unreachable;  // no host to send the request to
  }
  auto ex = co_await asio::this_coro::executor;
  auto [dec, socket] = co_await net::dialTCP(ex, ep->dial, limit);
  if (dec) {
    co_return unreachable;
  }
  beast::tcp_stream stream{std::move(socket)};
  stream.expires_at(deadline);
  auto req = makeRequest(method, ep->target, ep->host, body);
  // A write error is held in hec so the header read is skipped and the call reports unreachable.
  auto [wec, wn] = co_await http::async_write(stream, req, tuple_awaitable);
  beast::flat_buffer buf;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);  // capped by readAnswerBody
  // The later body read is not checked here: a short body only shows up when decodeAnswer fails to
  // parse it.
  error_code hec = wec;
  if (!hec) {
    auto [rec, rn] = co_await http::async_read_header(stream, buf, parser, tuple_awaitable);
    hec = rec;
  }
  if (hec) {
    co_return unreachable;
  }
  auto const text = co_await readAnswerBody(stream, buf, parser);
  co_return decodeAnswer(parser.get().result_int(), text);
}

result<apiLocalStatus> apiCall(std::string const& address, std::string const& method,
                               std::string const& path, std::optional<addRequest> body) {
  // The concurrency hint 1 matches the single thread that calls io.run() below.
  asio::io_context io{1};
  // Replaced by the completion handler; it stays "no answer" only if that handler never runs.
  result<apiLocalStatus> out = fail("no answer");
  asio::co_spawn(io, apiCallAsync(address, method, path, std::move(body)),
                 [&out](std::exception_ptr e, result<apiLocalStatus> r) {
                   if (e) {
                     // An exception escaping the coroutine is rethrown from io.run() to apiCall's
                     // caller.
                     std::rethrow_exception(e);
                   }
                   out = std::move(r);
                 });
  // Returns once the spawned call completes, since nothing else is queued on this context.
  io.run();
  return out;
}

}  // namespace vesk::client_api
