/*
 * Tests the stream helpers that read and write protocol lines and messages over connected local
 * sockets. runWithDeadline runs each coroutine body on a fresh io_context for at most 10 s, and
 * sendAndClose and drain act as the other end: one sends bytes and then ends the stream, the other
 * collects everything left. readLine is checked for its length limit and for reading no byte past
 * the line feed, and the writers for the exact bytes they produce. readCtl and readMessage are
 * checked against their size limits, with the writer and reader run concurrently.
 */
#include "protocol/stream_io.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace vesk::protocol {
namespace {

namespace asio = boost::asio;
using socket = asio::local::stream_protocol::socket;
using namespace asio::experimental::awaitable_operators;

// End-of-stream failures carry Asio's own eof message, so the expected text is taken from it
// rather than written out.
std::string const eofText = asio::error::make_error_code(asio::error::eof).message();

// Runs a test body on a fresh loop; the test fails if the body has not ended within 10 s.
void runWithDeadline(asio::awaitable<void> (*body)()) {
  asio::io_context ioc;
  bool finished = false;
  std::exception_ptr error;
  // The completion handler records that the body ended and any exception, which is rethrown after
  // the loop returns so it fails the test.
  asio::co_spawn(ioc, body(), [&](std::exception_ptr e) {
    finished = true;
    error = e;
  });
  // run_for returns as soon as the loop has no work left, or after 10 s.
  ioc.run_for(std::chrono::seconds{10});
  ASSERT_TRUE(finished) << "the test body did not end in time";
  if (error) {
    std::rethrow_exception(error);
  }
}

struct socketPair {
  socket sender;
  socket receiver;
};

asio::awaitable<socketPair> makePair() {
  auto ex = co_await asio::this_coro::executor;
  socketPair p{socket(ex), socket(ex)};
  asio::local::connect_pair(p.sender, p.receiver);
  co_return p;
}

// Sends the bytes and then the end of the stream.
asio::awaitable<result<void>> sendAndClose(socket& s, std::string bytes) {
  // The send result is returned even though the stream is shut down either way; shutting down the
  // send side lets the reader see end of stream once it has read all the data.
  auto sent = co_await detail::writeWhole(s, std::move(bytes));
  s.shutdown(socket::shutdown_send);
  co_return sent;
}

// Everything left on the stream up to its end.
asio::awaitable<std::string> drain(socket& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    // ioToken returns the error code as a value; the n bytes are appended before ec is checked, so
    // data that comes with the final read is kept.
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), detail::ioToken);
    out.append(buf, n);
    if (ec) {
      co_return out;
    }
  }
}

struct lineCase {
  char const* name;
  std::string sent;
  std::string want;  // the line, or the failure text
  bool ok;
  // Compared with what drain returns after readLine.
  std::string rest;  // what the next reader of the stream gets (nothing after the end)
};

asio::awaitable<void> checkReadLine(lineCase c) {
  auto p = co_await makePair();
  // Everything is written and the stream is ended before readLine starts.
  auto sent = co_await sendAndClose(p.sender, c.sent);
  EXPECT_TRUE(sent) << c.name;
  auto line = co_await readLine(p.receiver);
  EXPECT_EQ(line.has_value(), c.ok) << c.name;
  EXPECT_EQ(line ? *line : line.error().text, c.want) << c.name;
  if (!line && line.error().text == eofText) {
    co_return;  // a socket read again after its end waits forever in Asio: nothing is left anyway
  }
  // Draining shows exactly which bytes readLine left unread.
  std::string rest = co_await drain(p.receiver);
  EXPECT_EQ(rest, c.rest) << c.name;
}

asio::awaitable<void> readLineCases() {
  // full plus its line feed is 4096 bytes and is accepted; 4096 bytes with no line feed among them
  // fail, and readLine stops right after them, leaving the Z or the line feed unread.
  std::string const full(4095, 'a');
  std::string const over(4096, 'a');
  lineCase const cases[] = {
      {"same write as the data", "app\nGET / HTTP/1.1\r\n\r\n", "app", true,
       "GET / HTTP/1.1\r\n\r\n"},
      {"carriage return stays", "app\r\nrest", "app\r", true, "rest"},
      {"empty line", "\n\n", "", true, "\n"},
      {"push marker", std::string("\0ctl\n{}", 7), std::string("\0ctl", 4), true, "{}"},
      {"longest line", full + "\nbody", full, true, "body"},
      {"too long", over + "Zmore", "header line too long", false, "Zmore"},
      {"too long, line feed next", over + "\nx", "header line too long", false, "\nx"},
      {"end of stream", "ap", eofText, false, ""},
      {"nothing at all", "", eofText, false, ""},
  };
  for (auto const& c : cases) {
    co_await checkReadLine(c);
  }
}

TEST(readLine, takesNoByteAfterTheLine) {
  runWithDeadline(readLineCases);
}

// Only the 4 bytes NUL, c, t, l match; a trailing carriage return or any shorter prefix does not.
TEST(isPushMarker, onlyTheExactFourBytes) {
  EXPECT_TRUE(isPushMarker(std::string_view("\0ctl", 4)));
  EXPECT_FALSE(isPushMarker("ctl"));
  EXPECT_FALSE(isPushMarker(std::string_view("\0ctl\r", 5)));
  EXPECT_FALSE(isPushMarker(std::string_view("\0ct", 3)));
  EXPECT_FALSE(isPushMarker(std::string_view("\0", 1)));
  EXPECT_FALSE(isPushMarker(""));
}

asio::awaitable<void> headerAndMarkerBytes() {
  auto p = co_await makePair();
  auto marker = co_await writePushMarker(p.sender);
  auto header = co_await writeHeaderLine(p.sender, "app");
  pushRequest const push{"rename", "a", "b"};
  auto message = co_await writeMessage(p.sender, push);
  EXPECT_TRUE(marker && header && message);
  p.sender.shutdown(socket::shutdown_send);
  std::string bytes = co_await drain(p.receiver);
  // The marker line is 5 bytes and "app\n" 4 more, so the message starts at offset 9 and keeps its
  // own line feed.
  std::string const want = std::string("\0ctl\napp\n", 9) + encodeMessage(push);
  EXPECT_EQ(want.substr(9), R"({"op":"rename","from":"a","to":"b"})" + std::string("\n"));
  EXPECT_EQ(bytes, want);
}

TEST(writeHeaderLine, exactBytes) {
  runWithDeadline(headerAndMarkerBytes);
}

asio::awaitable<void> roundTrip() {
  auto p = co_await makePair();
  ctlReply const sent{false, "subdomain \"<x>\" is reserved", {}, {}};
  auto written = co_await writeMessage(p.sender, sent);
  EXPECT_TRUE(written);
  // got starts with stale values to show that readCtl resets fields the message leaves out.
  ctlReply got{true, "stale", {"stale"}, {}};
  auto r = co_await readCtl(p.receiver, got);
  EXPECT_TRUE(r) << (r ? "" : r.error().text);
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.error, sent.error);
  EXPECT_TRUE(got.subdomains.empty());
}

TEST(readCtl, roundTripThroughASocket) {
  runWithDeadline(roundTrip);
}

struct readCase {
  char const* name;
  std::string sent;
  bool ok;
  std::string wantError;
};

asio::awaitable<void> checkCtlRequest(readCase c) {
  auto p = co_await makePair();
  ctlRequest req;
  // The && operator runs the sender and reader concurrently and waits for both, so a large send
  // never has to fit in the socket's buffer before reading starts.
  auto [sent, got] = co_await (sendAndClose(p.sender, c.sent) && readCtl(p.receiver, req));
  EXPECT_TRUE(sent) << c.name;
  EXPECT_EQ(got.has_value(), c.ok) << c.name;
  if (got) {
    EXPECT_EQ(req.op, "add") << c.name;
    EXPECT_EQ(req.subdomains, (std::vector<std::string>{"x"})) << c.name;
  } else {
    EXPECT_EQ(got.error().text, c.wantError) << c.name;
  }
}

asio::awaitable<void> ctlRequestCases() {
  std::string const value = R"({"op":"add","subdomains":["x"]})";
  // pad makes pad plus value exactly ctlLimit bytes; the line feed after the value is not counted,
  // and one extra leading space makes it one byte too many.
  std::string const pad(ctlLimit - value.size(), ' ');
  readCase const cases[] = {
      {"unknown key", R"({"op":"add","subdomains":["x"],"since":"v2"})", true, ""},
      {"other letter case", R"({"Op":"add","SUBDOMAINS":["x"]})", true, ""},
      {"leading white space", " \r\n\t" + value, true, ""},
      {"garbage after the value", value + "}{", true, ""},
      {"exactly at the limit", pad + value + "\n", true, ""},
      {"one byte over the limit", " " + pad + value, false,
       "json: value exceeds the limit of 32768 bytes"},
      {"subdomains as a string", R"({"op":"add","subdomains":"x"})", false,
       R"(json: cannot unmarshal string into field "subdomains" of type array of strings)"},
      {"malformed", R"({op:"add"})", false, "json: syntax error"},
      {"cut off", R"({"op":"add","subdo)", false, eofText},
      {"empty stream", "", false, eofText},
  };
  for (auto const& c : cases) {
    co_await checkCtlRequest(c);
  }
}

TEST(readCtl, readsOneRequestWithinItsLimit) {
  runWithDeadline(ctlRequestCases);
}

// A handshake just over its limit fails, however much of it the peer sends.
asio::awaitable<void> handshakeLimits() {
  for (std::size_t size : {handshakeLimit, handshakeLimit + 1}) {
    auto p = co_await makePair();
    std::string const head = R"({"token":")";
    std::string const tail = R"(","subdomains":["app"]})";
    // The value is exactly size bytes before its line feed, so handshakeLimit itself passes and
    // one byte more fails.
    std::string const bytes =
        head + std::string(size - head.size() - tail.size(), 't') + tail + "\n";
    handshake hello;
    auto [sent, got] =
        co_await (sendAndClose(p.sender, bytes) && readMessage(p.receiver, hello, handshakeLimit));
    EXPECT_TRUE(sent);
    EXPECT_EQ(got.has_value(), size == handshakeLimit) << size;
    if (got) {
      EXPECT_EQ(hello.subdomains, (std::vector<std::string>{"app"}));
    }
  }
}

TEST(readMessage, handshakeOverItsLimitFails) {
  runWithDeadline(handshakeLimits);
}

// The client reads the server's reply without a cap.
asio::awaitable<void> bigReply() {
  auto p = co_await makePair();
  // 5000 URLs of 26 characters, each with two quotes and a comma, make a value of about 145,000
  // bytes, well above the 32768 bytes allowed for a control request.
  handshakeReply sent{true, "", std::vector<std::string>(5000, "https://a-long-name.ex.com"),
                      "ex.com"};
  handshakeReply got;
  auto [ok, read] =
      co_await (writeMessage(p.sender, sent) && readMessage(p.receiver, got, handshakeReplyLimit));
  EXPECT_TRUE(ok);
  EXPECT_TRUE(read) << (read ? "" : read.error().text);
  EXPECT_EQ(got.urls, sent.urls);
  EXPECT_EQ(got.domain, "ex.com");
}

TEST(readMessage, handshakeReplyHasNoLimit) {
  runWithDeadline(bigReply);
}

}  // namespace
}  // namespace vesk::protocol
