// The proxy's way to a client: the dialer's checks and texts, the counting wrapper, the pool.

#include "server/tunnel_dialer.hpp"
#include "server/stream_pool.hpp"

#include "tunnel_rig.hpp"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <string>
#include <vector>

namespace vesk {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using test::require;
using test::tunnelRig;

// as_tuple hands errors back as values, so a test can inspect EOF instead of catching an
// exception.
constexpr auto ioToken = asio::as_tuple(use_awaitable);

// Sleeps on the event loop without blocking other coroutines.
awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(ioToken);
}

awaitable<void> countsTrafficButNotHeaderLine() {
  tunnelRig rig(co_await asio::this_coro::executor);
  // Mixed case and a port: the header line the home side reads must be the lower-cased label
  // alone.
  auto conn = co_await dialTunnel(rig.srv, "App.Example.Test:443");
  require(conn.has_value(), "dial");
  EXPECT_EQ(rig.c->activeStreams.load(), 1);
  auto [home, line] = co_await test::acceptData(rig);
  EXPECT_EQ(line, "app");

  co_await asio::async_write(**conn, asio::buffer("hello", 5), use_awaitable);
  std::string got(5, '\0');
  co_await asio::async_read(home, asio::buffer(got), use_awaitable);
  EXPECT_EQ(got, "hello");
  co_await asio::async_write(home, asio::buffer("world!", 6), use_awaitable);
  got.assign(6, '\0');
  co_await asio::async_read(**conn, asio::buffer(got), use_awaitable);
  EXPECT_EQ(got, "world!");
  // Only the payloads count: 5 and 6 bytes. The header line "app" written at dial time is not part
  // of bytesToHome.
  EXPECT_EQ(rig.c->bytesToHome.load(), 5);
  EXPECT_EQ(rig.c->bytesFromHome.load(), 6);

  // The end of the stream counts nothing and reaches the reader as EOF.
  home.close();
  char c = 0;
  // A one-byte read after the home side closed must end with eof rather than data.
  auto [ec, n] = co_await (*conn)->async_read_some(asio::buffer(&c, 1), ioToken);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(rig.c->bytesFromHome.load(), 6);

  (*conn)->close();
  (*conn)->close();
  EXPECT_EQ(rig.c->activeStreams.load(), 0);
  conn->reset();  // destroying closes once more, still without a second decrement
  EXPECT_EQ(rig.c->activeStreams.load(), 0);
}

TEST(tunnelDialer, countsTrafficButNotHeaderLineAndClosesOnce) {
  test::runUnderDeadline(countsTrafficButNotHeaderLine());
}

awaitable<void> dialFailures() {
  tunnelRig rig(co_await asio::this_coro::executor);
  struct failureCase {
    std::string address;
    std::string want;
  };
  // The base domain, a two-level name and a foreign domain give "bad upstream host" with the host
  // lower-cased and the port dropped. A single unheld label gives "no active tunnel" naming just
  // the label.
  std::vector<failureCase> const cases = {
      {"example.test:80", "bad upstream host \"example.test\""},
      {"A.B.Example.Test:80", "bad upstream host \"a.b.example.test\""},
      {"elsewhere.org", "bad upstream host \"elsewhere.org\""},
      {"Ghost.example.test:80", "no active tunnel for \"ghost\""},
  };
  for (auto const& tc : cases) {
    auto conn = co_await dialTunnel(rig.srv, tc.address);
    require(!conn.has_value(), "dial " + tc.address + " must fail");
    EXPECT_EQ(conn.error().text, tc.want) << tc.address;
  }
  // Once the server-role session ends, a dial for a still-held name must fail, and none of the
  // failed dials leaves a stream counted.
  rig.pair.server->close();
  auto conn = co_await dialTunnel(rig.srv, "app.example.test");
  require(!conn.has_value(), "dial over an ended session must fail");
  EXPECT_EQ(conn.error().text, "session shutdown");
  EXPECT_EQ(rig.c->activeStreams.load(), 0);
}

TEST(tunnelDialer, failuresCarryTheirTexts) {
  test::runUnderDeadline(dialFailures());
}

// ---- the pool

streamPool::dialFunction dialerFor(server& srv) {
  // srv is captured by reference, so the server must outlive the pool and any dial in flight.
  return [&srv](std::string address) { return dialTunnel(srv, std::move(address)); };
}

awaitable<void> reusesAndClosesIdle() {
  auto ex = co_await asio::this_coro::executor;
  tunnelRig rig(ex);
  streamPool pool(ex, dialerFor(rig.srv));
  std::string const addr = "app.example.test:80";

  auto first = co_await pool.get(addr);
  require(first.has_value(), "first get");
  // A freshly dialled stream reports reused as false.
  EXPECT_FALSE(first->reused);
  countingConn* const firstConn = first->conn.get();
  pool.put(addr, std::move(first->conn));
  EXPECT_EQ(pool.idleCount(addr), 1u);

  auto again = co_await pool.get(addr);
  require(again.has_value(), "second get");
  EXPECT_TRUE(again->reused);
  // The same object comes back: put kept the connection idle, and get handed it out again.
  EXPECT_EQ(again->conn.get(), firstConn);
  EXPECT_EQ(rig.c->activeStreams.load(), 1);

  auto other = co_await pool.get(addr);  // the idle one is taken: a second stream
  require(other.has_value(), "third get");
  EXPECT_FALSE(other->reused);
  EXPECT_EQ(rig.c->activeStreams.load(), 2);
  pool.put(addr, std::move(again->conn));
  pool.put(addr, std::move(other->conn));
  EXPECT_EQ(pool.idleCount(addr), 2u);

  // closeIdle closes each idle stream, so the client's active count falls to zero with them.
  pool.closeIdle();
  EXPECT_EQ(pool.idleCount(addr), 0u);
  EXPECT_EQ(rig.c->activeStreams.load(), 0);
}

TEST(streamPool, reusesIdleConnectionsAndCloseIdleEmptiesIt) {
  test::runUnderDeadline(reusesAndClosesIdle());
}

awaitable<void> keepsAtMostTheLimit() {
  auto ex = co_await asio::this_coro::executor;
  tunnelRig rig(ex);
  transportSettings s;
  s.maxIdlePerHost = 3;
  streamPool pool(ex, dialerFor(rig.srv), s);
  std::vector<connPtr> conns;
  for (int i = 0; i < 5; ++i) {
    // With nothing put back yet, each of the five calls opens a new stream.
    auto got = co_await pool.dial("app.example.test:80");
    require(got.has_value(), "dial");
    conns.push_back(std::move(got->conn));
  }
  EXPECT_EQ(rig.c->activeStreams.load(), 5);
  for (auto& conn : conns) {
    pool.put("app.example.test:80", std::move(conn));
  }
  // Putting back five streams with a limit of 3 keeps 3 and closes the other two, so only 3 stay
  // open.
  EXPECT_EQ(pool.idleCount("app.example.test:80"), 3u);
  EXPECT_EQ(rig.c->activeStreams.load(), 3);
}

TEST(streamPool, keepsAtMostTheLimitPerHost) {
  test::runUnderDeadline(keepsAtMostTheLimit());
}

awaitable<void> closesAfterIdleTimeout() {
  auto ex = co_await asio::this_coro::executor;
  tunnelRig rig(ex);
  transportSettings s;
  s.idleTimeout = std::chrono::milliseconds{100};
  streamPool pool(ex, dialerFor(rig.srv), s);
  auto got = co_await pool.get("app.example.test:80");
  require(got.has_value(), "get");
  pool.put("app.example.test:80", std::move(got->conn));
  // 30ms is well inside the 100ms timeout and 330ms well past it, leaving room for timer slack.
  co_await pause(std::chrono::milliseconds{30});
  EXPECT_EQ(pool.idleCount("app.example.test:80"), 1u);
  co_await pause(std::chrono::milliseconds{300});
  EXPECT_EQ(pool.idleCount("app.example.test:80"), 0u);
  // The expired stream was closed, not just dropped from the idle list.
  EXPECT_EQ(rig.c->activeStreams.load(), 0);
}

TEST(streamPool, closesIdleConnectionsAfterTheTimeout) {
  test::runUnderDeadline(closesAfterIdleTimeout());
}

// An idle stream that the home side closed, or whose session ended, is not handed out again.
awaitable<void> dropsEndedStreams() {
  auto ex = co_await asio::this_coro::executor;
  tunnelRig rig(ex);
  streamPool pool(ex, dialerFor(rig.srv));
  std::string const addr = "app.example.test:80";
  auto got = co_await pool.get(addr);
  require(got.has_value(), "get");
  countingConn* const stale = got->conn.get();
  pool.put(addr, std::move(got->conn));
  // The home side takes the pooled stream and closes its end.
  auto [home, line] = co_await test::acceptData(rig);
  home.close();
  // Gives the close time to reach this side before the next get.
  co_await pause(std::chrono::milliseconds{50});

  auto next = co_await pool.get(addr);
  require(next.has_value(), "get after the home side closed");
  // The stale stream is not handed out. An active count of 1 shows it was closed when it was
  // dropped.
  EXPECT_FALSE(next->reused);
  EXPECT_NE(next->conn.get(), stale);
  EXPECT_EQ(rig.c->activeStreams.load(), 1);

  pool.put(addr, std::move(next->conn));
  // Ending the session must both close the idle stream and make the fresh dial fail.
  rig.pair.server->close();
  auto afterEnd = co_await pool.get(addr);
  require(!afterEnd.has_value(), "no stream once the session ended");
  EXPECT_EQ(afterEnd.error().text, "session shutdown");
  EXPECT_EQ(rig.c->activeStreams.load(), 0);
}

TEST(streamPool, dropsIdleStreamsThatEnded) {
  test::runUnderDeadline(dropsEndedStreams());
}

}  // namespace
}  // namespace vesk
