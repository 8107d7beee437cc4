// Two sessions talking to each other: Beast HTTP over streams, and bulk transfers checked byte
// for byte.

#include "mux/session.hpp"

#include "support/raw_peer.hpp"
#include "support/run_under_deadline.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <vector>

namespace vesk::mux {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::as_tuple;
using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;
using test::require;

// Connects two real sessions with connectedSessions and runs traffic over their streams. The HTTP
// test opens a client stream and writes a Beast request while serveOneRequest accepts the stream
// on the server, reads the request and answers it; the client then reads the response. The bulk
// test opens three client streams, and serveThree accepts them. Each end of every stream runs
// exchange, which sends one pattern and receives the other at the same time, so flow control works
// in both directions at once. The last checks are that all streams are unregistered and that
// closing the client ends the server with eof.
awaitable<void> serveOneRequest(std::shared_ptr<session> server) {
  auto [ec, s] = co_await server->acceptStream();
  require(!ec, ec.message());
  boost::beast::flat_buffer buf;
  http::request<http::string_body> req;
  co_await http::async_read(s, buf, req, use_awaitable);
  EXPECT_EQ(req.target(), "/hello");
  EXPECT_EQ(req[http::field::host], "app.example.test");
  EXPECT_EQ(req.body(), "ping");
  // 11 is Beast's encoding of HTTP/1.1.
  http::response<http::string_body> res{http::status::ok, 11};
  res.body() = "pong from " + std::string(req.target());
  res.prepare_payload();
  co_await http::async_write(s, res, use_awaitable);
  // The half-close sends a FIN. The client's read still ends at the Content-Length set by
  // prepare_payload, not at end of stream.
  s.close();
}

awaitable<void> httpOverStreams() {
  auto pair = test::connectedSessions(co_await asio::this_coro::executor);
  auto [ec, s] = co_await pair.client->openStream();
  require(!ec, ec.message());
  http::request<http::string_body> req{http::verb::post, "/hello", 11};
  req.set(http::field::host, "app.example.test");
  req.body() = "ping";
  req.prepare_payload();
  http::response<http::string_body> res;
  boost::beast::flat_buffer buf;
  // The server side and the request write run together through &&. The response stays buffered on
  // the client stream until the read below.
  co_await (serveOneRequest(pair.server) &&
            http::async_write(s, req, use_awaitable));
  co_await http::async_read(s, buf, res, use_awaitable);
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(res.body(), "pong from /hello");
  pair.client->close();
  pair.server->close();
}

TEST(sessionPair, beastHttpRunsOverStreams) { test::runUnderDeadline(httpOverStreams()); }

// Produces deterministic pseudo-random bytes: each byte is the top 8 bits of a linear congruential
// state. Seeds 1 and 2 give different sequences, so a shifted, dropped or crossed byte shows up as
// a mismatch.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  return v;
}

// Writes data in uneven pieces that cross frame and window edges, then half-closes.
awaitable<void> sendAll(stream s, std::vector<std::uint8_t> const& data) {
  std::size_t off = 0;
  // Piece sizes run 1, 4, 13, 40, 121, 364, ..., 88573, 265720, then 797160 % 300007 + 1 = 197147.
  // They range from single bytes to more than a receive window.
  for (std::size_t step = 1; off < data.size(); step = step * 3 % 300007 + 1) {
    // The last piece is clipped to the bytes that are left.
    std::size_t n = std::min(step, data.size() - off);
    co_await asio::async_write(s, asio::buffer(data.data() + off, n), use_awaitable);
    off += n;
  }
  // The half-close makes the other side's recvAll see eof.
  s.close();
}

awaitable<void> recvAll(stream s, std::vector<std::uint8_t>& into) {
  std::vector<std::uint8_t> chunk(100000);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), as_tuple(use_awaitable));
    // The n bytes are appended before ec is checked, so data that arrives together with eof is
    // kept.
    into.insert(into.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec == asio::error::eof) {
      co_return;
    }
    require(!ec, ec.message());
  }
}

awaitable<void> exchange(stream s, std::vector<std::uint8_t> const& out,
                         std::vector<std::uint8_t> const& want) {
  std::vector<std::uint8_t> got;
  got.reserve(want.size());
  // Sending and receiving run at once. If both ends only sent, each would use up its send window
  // waiting for updates that come only when the other end reads.
  co_await (sendAll(s, out) && recvAll(s, got));
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

awaitable<void> serveThree(std::shared_ptr<session> server, std::vector<std::uint8_t> const& up,
                           std::vector<std::uint8_t> const& down) {
  std::vector<stream> accepted;
  for (int i = 0; i < 3; ++i) {
    auto [ec, s] = co_await server->acceptStream();
    require(!ec, ec.message());
    accepted.push_back(s);
  }
  // The server passes its arguments the other way round: it sends down and expects up.
  co_await (exchange(accepted[0], down, up) && exchange(accepted[1], down, up) &&
            exchange(accepted[2], down, up));
}

awaitable<void> bulkBothWays() {
  auto pair = test::connectedSessions(co_await asio::this_coro::executor);
  // 6 MiB and 5 MiB are many times the initial window, so each stream needs a long run of window
  // updates to finish.
  auto up = pattern(6u << 20, 1);
  auto down = pattern(5u << 20, 2);
  std::vector<stream> opened;
  for (int i = 0; i < 3; ++i) {
    auto [ec, s] = co_await pair.client->openStream();
    require(!ec, ec.message());
    opened.push_back(s);
  }
  co_await (serveThree(pair.server, up, down) && exchange(opened[0], up, down) &&
            exchange(opened[1], up, down) && exchange(opened[2], up, down));
  EXPECT_FALSE(pair.client->isClosed());
  // Every stream was closed at both ends, so the client has unregistered all of them.
  EXPECT_EQ(pair.client->streamCount(), 0u);
  pair.client->close();
  co_await pair.server->waitClosed();
  // Closing the client writes no Go-Away, so the server sees only the connection end, reported as
  // eof.
  EXPECT_EQ(pair.server->endReason(), asio::error::eof);
}

TEST(sessionPair, bulkTransferOfSeveralMiBBothWaysArrivesIntact) {
  // A 60 s deadline instead of the default, for about 33 MiB moved over six directions.
  test::runUnderDeadline(bulkBothWays(), std::chrono::seconds{60});
}

}  // namespace
}  // namespace vesk::mux
