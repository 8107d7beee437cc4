#include "web/exchange.hpp"

#include "common/json.hpp"
#include "common/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <utility>

namespace vesk::web {

namespace asio = boost::asio;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

exchange::exchange(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                   http::request_parser<http::empty_body>& parser, std::string remoteAddress)
    : stream_(stream), buffer_(buffer), parser_(parser), remoteAddress_(std::move(remoteAddress)) {}

asio::awaitable<result<std::string>> exchange::readBody(std::size_t cap) {
  if (bodyRead()) {
    co_return std::string{};
  }
  bodyRead_ = true;
  bodyParser_.emplace(std::move(parser_));
  auto& bodyParser = *bodyParser_;
  // The parser tests a declared length against its limit only while reading the header, which
  // is over by now: a body announced longer than the cap is refused here.
  if (auto declared = bodyParser.content_length(); declared && *declared > cap) {
    keepAlive_ = false;
    co_return fail("http: request body too large");
  }
  bodyParser.body_limit(cap);
  auto [ec, n] = co_await http::async_read(stream_, buffer_, bodyParser, tuple_awaitable);
  if (ec) {
    // The connection is in an unknown place of the request: never reuse it.
    keepAlive_ = false;
    if (ec == http::error::body_limit) {
      co_return fail("http: request body too large");
    }
    co_return fail(ec.message());
  }
  co_return std::move(bodyParser.get().body());
}

asio::awaitable<result<exchange::bodyPrefix>> exchange::readBodyPrefix(std::size_t cap) {
  if (bodyRead()) {
    co_return bodyPrefix{};
  }
  bodyRead_ = true;
  bodyParser_.emplace(std::move(parser_));
  auto& bodyParser = *bodyParser_;
  bodyParser.body_limit(boost::none);  // this reader stops by itself
  auto& body = bodyParser.get().body();
  // One read can take a buffer's worth past the cap; the surplus is cut off below.
  while (!bodyParser.is_done() && body.size() < cap) {
    auto [ec, n] = co_await http::async_read_some(stream_, buffer_, bodyParser, tuple_awaitable);
    if (ec) {
      keepAlive_ = false;
      co_return fail(ec.message());
    }
  }
  bodyPrefix out{std::move(body), bodyParser.is_done()};
  if (out.bytes.size() > cap) {
    out.bytes.resize(cap);
    out.whole = false;
  }
  if (!out.whole) {
    keepAlive_ = false;  // the rest of the body is still on the wire
  }
  co_return out;
}

asio::awaitable<void> exchange::reply(response res) {
  // An unread body would be taken for the next request: such a connection ends here.
  bool const requested = bodyParser_ ? bodyParser_->keep_alive() : parser_.keep_alive();
  bool const reusable = keepAlive_ && bodyRead() && requested;
  res.version(11);
  res.keep_alive(reusable);
  res.prepare_payload();
  if (header().method() == http::verb::head) {
    res.body().clear();  // the header still states the length a GET would get
  }
  auto [ec, n] = co_await http::async_write(stream_, res, tuple_awaitable);
  keepAlive_ = reusable && !ec;
}

response plainTextError(http::status status, std::string_view text) {
  response res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body().assign(text);
  res.body().push_back('\n');
  return res;
}

response jsonAnswer(http::status status, boost::json::value const& v) {
  response res{status, 11};
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.body() = encodeJSON(v);
  res.body().push_back('\n');
  return res;
}

response jsonError(http::status status, std::string_view text) {
  boost::json::object o;
  o["error"] = text;
  return jsonAnswer(status, o);
}

namespace {

// Form decoding: '+' is a space, %XX a byte. A malformed escape is kept as it stands.
std::string unescapeQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (auto byte = percentByte(s, i)) {
      out.push_back(*byte);
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::string_view targetPath(std::string_view target) {
  return target.substr(0, target.find('?'));
}

std::string queryParam(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) {
    return {};
  }
  std::string_view query = target.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    if (unescapeQuery(key) == name) {
      return eq == std::string_view::npos ? std::string{} : unescapeQuery(pair.substr(eq + 1));
    }
  }
  return {};
}

}  // namespace vesk::web
