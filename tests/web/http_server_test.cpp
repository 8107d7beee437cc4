/*
 * Tests serveHTTP over loopback TCP. Each test coroutine opens a listener on a free port served by
 * a counting echo handler, connects a rawClient that writes exact request bytes and races each
 * read against a timer, and checks keep-alive, pipelining, bodies, HEAD, closing after requests
 * the connection cannot go on from, and the header and idle time-outs of 500 ms and 1000 ms.
 * queryParam and targetPath are checked directly, without a server.
 */
#include "web/http_server.hpp"

#include "common/spawn.hpp"
#include "support/run_under_deadline.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

namespace vesk::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
// Operations return an error code in a tuple instead of throwing, so a closed connection is a
// value the tests can check.
constexpr auto ioToken = asio::as_tuple(asio::use_awaitable);
using clock = std::chrono::steady_clock;

// Answers with the request target; "/body" reads the body (at most 16 bytes) and echoes it,
// "/big" reads up to 4 MiB and answers its size.
class echoHandler final : public httpHandler {
 public:
  asio::awaitable<void> serve(exchange& ex) override {
    // Counts every call, including those answered with 413; the tests compare it with the number
    // of requests that reached the handler.
    ++served;
    response res{http::status::ok, 11};
    res.body() = std::string(ex.target());
    if (ex.target() == "/body" || ex.target() == "/big") {
      // 4 << 20 is 4,194,304 bytes for /big; /body gets 16, so a 17-byte body takes the 413 path.
      std::size_t const cap = ex.target() == "/big" ? 4 << 20 : 16;
      auto body = co_await ex.readBody(cap);
      if (!body) {
        co_await ex.reply(plainTextError(http::status::payload_too_large, body.error().text));
        co_return;
      }
      // /body echoes the text it read; /big answers only its size, such as "2000000".
      res.body() = cap == 16 ? *body : std::to_string(body->size());
    }
    co_await ex.reply(std::move(res));
  }
  int served = 0;
};

asio::awaitable<void> runServer(tcp::acceptor& listener, httpHandler& h, httpTimeouts t) {
  co_await serveHTTP(listener, h, t, "http accept");
}

// A raw client connection: exact request bytes out, parsed answers or the raw rest in.
class rawClient {
 public:
  explicit rawClient(tcp::socket s) : s_(std::move(s)) {}

  // Writes the bytes unaltered so malformed requests reach the server as given; the write's result
  // is dropped, so a failed write shows up later as a missing answer.
  asio::awaitable<void> send(std::string const& bytes) {
    co_await asio::async_write(s_, asio::buffer(bytes), ioToken);
  }

  // The next answer, or nothing when the connection ends or `limit` passes first. The answer to
  // a HEAD request has a header only.
  asio::awaitable<std::optional<http::response<http::string_body>>> answer(
      std::chrono::milliseconds limit = 3s, bool toHead = false) {
    http::response_parser<http::string_body> p;
    // Tells the parser no body follows the header, as a HEAD answer's Content-Length describes a
    // body that is never sent.
    p.skip(toHead);
    asio::steady_timer timer{s_.get_executor(), limit};
    // Whichever operation finishes first cancels the other; index 1 means the timer won.
    auto outcome = co_await (http::async_read(s_, buf_, p, ioToken) || timer.async_wait(ioToken));
    if (outcome.index() == 1) {
      co_return std::nullopt;
    }
    auto [ec, n] = std::get<0>(outcome);
    // Any read error, end of stream included, counts as no answer.
    if (ec) {
      co_return std::nullopt;
    }
    co_return p.release();
  }

  // Whether the server ends the connection within `limit` without sending another byte.
  asio::awaitable<bool> endsQuietly(std::chrono::milliseconds limit) {
    // Bytes left over from an earlier parse mean the server sent more than was read, so the
    // connection did not end quietly.
    if (buf_.size() > 0) {
      co_return false;
    }
    char c;
    asio::steady_timer timer{s_.get_executor(), limit};
    auto outcome = co_await (s_.async_read_some(asio::buffer(&c, 1), ioToken) ||
                             timer.async_wait(ioToken));
    if (outcome.index() == 1) {
      co_return false;
    }
    auto [ec, n] = std::get<0>(outcome);
    // True only when the read gets no byte and an error such as end of stream; a received byte
    // gives false.
    co_return n == 0 && ec;
  }

 private:
  tcp::socket s_;
  beast::flat_buffer buf_;
};

struct webFixture {
  echoHandler handler;
  httpTimeouts timeouts{500ms, 1000ms};
};

// The listener must stay where it is while the server runs: the task holds a reference.
asio::awaitable<std::unique_ptr<tcp::acceptor>> listen(webFixture& f) {
  // Port 0 lets the system pick a free port, which connect reads back from local_endpoint.
  auto listener = std::make_unique<tcp::acceptor>(
      co_await asio::this_coro::executor, tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
  spawnTask(listener->get_executor(), runServer(*listener, f.handler, f.timeouts), "http");
  co_return listener;
}

asio::awaitable<rawClient> connect(std::unique_ptr<tcp::acceptor> const& listener) {
  tcp::socket s{co_await asio::this_coro::executor};
  co_await s.async_connect(listener->local_endpoint(), asio::use_awaitable);
  co_return rawClient{std::move(s)};
}

// The caller's extra header lines must each end with CRLF; the final CRLF ends the header block.
std::string get(std::string const& target, std::string const& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

asio::awaitable<void> keepsAlive(webFixture& f) {
  auto listener = co_await listen(f);
  auto c = co_await connect(listener);
  for (std::string target : {"/one", "/two"}) {
    co_await c.send(get(target));
    auto res = co_await c.answer();
    test::require(res.has_value(), "an answer for " + target);
    EXPECT_EQ(res->body(), target);
    EXPECT_TRUE(res->keep_alive());
  }
  // Two requests in one write are answered in order.
  co_await c.send(get("/three") + get("/four"));
  auto three = co_await c.answer();
  auto four = co_await c.answer();
  test::require(three && four, "pipelined answers");
  EXPECT_EQ(three->body(), "/three");
  EXPECT_EQ(four->body(), "/four");
  // A body the handler read leaves the connection usable.
  co_await c.send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello" +
                  get("/five"));
  auto body = co_await c.answer();
  auto five = co_await c.answer();
  test::require(body && five, "answers after a body");
  EXPECT_EQ(body->body(), "hello");
  EXPECT_EQ(five->body(), "/five");
  // A body over a megabyte reaches a handler that takes that much.
  co_await c.send("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n" +
                  std::string(2000000, 'u'));
  auto big = co_await c.answer();
  test::require(big.has_value(), "an answer to a large body");
  EXPECT_EQ(big->body(), "2000000");
  // A HEAD answer states the length a GET would get and sends no body.
  co_await c.send("HEAD /head HTTP/1.1\r\nHost: x\r\n\r\n" + get("/after"));
  auto head = co_await c.answer(3s, true);
  auto after = co_await c.answer();
  test::require(head && after, "answers to HEAD and the next request");
  // "5" is the length of "/head", the body a GET for that target would echo.
  EXPECT_EQ((*head)[http::field::content_length], "5");
  EXPECT_EQ(after->body(), "/after");
  co_await c.send(get("/last", "Connection: close\r\n"));
  auto last = co_await c.answer();
  test::require(last.has_value(), "the last answer");
  EXPECT_FALSE(last->keep_alive());
  bool const ended = co_await c.endsQuietly(1s);
  EXPECT_TRUE(ended);
  // Ten requests reached the handler: /one, /two, /three, /four, /body, /five, /big, /head, /after
  // and /last.
  EXPECT_EQ(f.handler.served, 10);
}

TEST(httpServer, servesManyRequestsOnOneConnection) {
  webFixture f;
  test::runUnderDeadline(keepsAlive(f));
}

struct closingCase {
  std::string name;
  std::string request;
  unsigned status;
};

asio::awaitable<void> closesAfter(webFixture& f, closingCase const& c) {
  auto listener = co_await listen(f);
  auto conn = co_await connect(listener);
  co_await conn.send(c.request);
  auto res = co_await conn.answer();
  test::require(res.has_value(), "an answer");
  EXPECT_EQ(res->result_int(), c.status);
  EXPECT_FALSE(res->keep_alive());
  bool const ended = co_await conn.endsQuietly(1s);
  EXPECT_TRUE(ended);
}

// Each case expects an answer with the given status, then the connection closing with no further
// byte; for the unread body, /x is not /body or /big, so the handler leaves the five bytes on the
// connection.
TEST(httpServer, answersAndClosesWhenTheConnectionCannotGoOn) {
  std::vector<closingCase> const cases{
      {"garbage", "GARBAGE\r\n\r\n", 400},
      {"header without a colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n", 400},
      {"bad version", "GET / HTTQ/1.1\r\nHost: x\r\n\r\n", 400},
      {"bad length", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400},
      {"header too large", get("/", "X-Big: " + std::string(20000, 'b') + "\r\n"), 431},
      {"HTTP/1.0", "GET /old HTTP/1.0\r\n\r\n", 200},
      {"body left unread", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 200},
      {"body over the cap", "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n" +
                                std::string(17, 'b'), 413},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case keeps the served count and the listener from carrying over.
    webFixture f;
    test::runUnderDeadline(closesAfter(f, c));
  }
}

// Sends one byte of an unfinished header every 50 ms until the server ends the connection.
asio::awaitable<clock::duration> dribble(rawClient& c) {
  auto const start = clock::now();
  co_await c.send("GET / HTTP/1.1\r\nHost: x\r\n");
  // At most 100 rounds of about 50 ms, so without a close this gives up after about 5 s, well past
  // the 2 s bound below.
  for (int i = 0; i < 100; ++i) {
    bool const ended = co_await c.endsQuietly(50ms);
    if (ended) {
      break;
    }
    co_await c.send("X");
  }
  co_return clock::now() - start;
}

asio::awaitable<void> boundsTheHeader(webFixture& f) {
  auto listener = co_await listen(f);
  auto silent = co_await connect(listener);
  auto const start = clock::now();
  bool const ended = co_await silent.endsQuietly(3s);
  EXPECT_TRUE(ended);
  // 450 ms leaves 50 ms of slack under the 500 ms header time-out.
  EXPECT_GE(clock::now() - start, 450ms);
  EXPECT_LT(clock::now() - start, 2s);

  auto slow = co_await connect(listener);
  auto took = co_await dribble(slow);
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 2s);  // trickling bytes does not extend the header deadline
  // No request header was ever completed, so the handler never ran.
  EXPECT_EQ(f.handler.served, 0);
}

TEST(httpServer, endsAConnectionWhoseHeaderIsNotReadInTime) {
  webFixture f;
  test::runUnderDeadline(boundsTheHeader(f));
}

asio::awaitable<void> boundsIdleness(webFixture& f) {
  auto listener = co_await listen(f);
  auto c = co_await connect(listener);
  co_await c.send(get("/first"));
  auto first = co_await c.answer();
  test::require(first.has_value(), "first answer");
  // Longer than the header time-out, shorter than the idle one: the connection is still served.
  asio::steady_timer timer{co_await asio::this_coro::executor, 700ms};
  co_await timer.async_wait(asio::use_awaitable);
  co_await c.send(get("/second"));
  auto second = co_await c.answer();
  test::require(second.has_value(), "second answer after a pause");
  EXPECT_EQ(second->body(), "/second");
  auto const idleFrom = clock::now();
  bool const ended = co_await c.endsQuietly(3s);
  EXPECT_TRUE(ended);
  // 950 ms is the 1000 ms idle time-out less 50 ms of slack.
  EXPECT_GE(clock::now() - idleFrom, 950ms);
  EXPECT_LT(clock::now() - idleFrom, 2500ms);
}

TEST(httpServer, closesAnIdleKeepAliveConnection) {
  webFixture f;
  test::runUnderDeadline(boundsIdleness(f));
}

TEST(exchange, queryParameters) {
  struct {
    std::string target, name, want;
  } const cases[] = {
      {"/p?domain=App.D", "domain", "App.D"},
      {"/p?a=1&domain=x&domain=y", "domain", "x"},
      {"/p?domain=a%2Eb+c", "domain", "a.b c"},
      {"/p?domain", "domain", ""},
      {"/p?other=1", "domain", ""},
      {"/p", "domain", ""},
      {"/p?domain=x#frag", "domain", "x"},
      {"/p?domain=%zz%4", "domain", "%zz%4"},
      {"/p?domain=%41", "domain", "A"},
  };
  // The cases show that the first occurrence wins, %XX and '+' are decoded, a malformed escape is
  // kept as written, a fragment is cut off, and a missing name or value gives an empty string.
  for (auto const& c : cases) {
    EXPECT_EQ(queryParam(c.target, c.name), c.want) << c.target;
  }
  // The path is the target with its query dropped.
  EXPECT_EQ(targetPath("/__vesk/ask?domain=x"), "/__vesk/ask");
}

}  // namespace
}  // namespace vesk::web
