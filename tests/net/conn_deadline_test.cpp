/*
 * Tests that a connection deadline wraps a transport so that, once it expires, the connection is
 * closed and its reads and writes fail with timed_out. makePair builds a connected local socket
 * pair, wraps one end through a shared connDeadline and leaves the far end raw, so each test can
 * drive the connection from both sides. The tests cover three cases: expiry, clearing or
 * re-setting the deadline before it fires, and a deadline whose transport was destroyed early.
 * Each coroutine runs under runUnderDeadline, so a hung test ends instead of blocking.
 */
#include "net/conn_deadline.hpp"

#include "support/run_under_deadline.hpp"
#include "support/test_wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vesk::net {
namespace {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// The deadline is shared between the test and the wrapper it returns; only near goes through the
// wrapper, while far is a plain socket used to observe and feed the connection from outside.
struct wrappedPair {
  std::shared_ptr<connDeadline> deadline;
  std::unique_ptr<mux::transport> near;  // wrapped
  local::socket far;
};

// connect_pair gives two already-connected stream sockets without a listener, and the deadline is
// built on the coroutine's own executor, the same one the sockets use.
asio::awaitable<wrappedPair> makePair() {
  auto ex = co_await asio::this_coro::executor;
  local::socket a{ex}, b{ex};
  asio::local::connect_pair(a, b);
  auto d = std::make_shared<connDeadline>(ex);
  auto near = d->wrap(mux::makeTransport(std::move(a)));
  co_return wrappedPair{d, std::move(near), std::move(b)};
}

// Reads at most one byte and returns the error code and count as values, so a timed-out read can
// be checked rather than thrown.
asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> readOne(mux::transport& t) {
  char c;
  co_return co_await t.readSome(asio::buffer(&c, 1));
}

// Nothing is ever written on the far end, so the read can only end through the deadline; the 95 ms
// lower bound leaves 5 ms of slack on the 100 ms setting.
asio::awaitable<void> expiryFailsTheConnection() {
  auto p = co_await makePair();
  auto const start = clock::now();
  p.deadline->expireAfter(100ms);
  auto [ec, n] = co_await readOne(*p.near);
  EXPECT_EQ(ec, asio::error::timed_out);
  EXPECT_GE(clock::now() - start, 95ms);
  EXPECT_TRUE(p.deadline->expired());
  // The connection itself was closed: the far end reads its end.
  char c;
  // as_tuple makes end of stream come back as an error code value instead of an exception.
  auto [fec, fn] = co_await p.far.async_read_some(asio::buffer(&c, 1),
                                                  asio::as_tuple(asio::use_awaitable));
  EXPECT_EQ(fec, asio::error::eof);
  std::string const bytes = "late";
  asio::const_buffer const buf = asio::buffer(bytes);
  // Writes after expiry fail with timed_out as well.
  auto [wec, wn] = co_await p.near->writeAll(std::span{&buf, 1});
  EXPECT_EQ(wec, asio::error::timed_out);
}

TEST(connDeadline, expiryClosesTheConnectionAndFailsItsOperations) {
  test::runUnderDeadline(expiryFailsTheConnection());
}

// Sequence: a 50 ms setting is cleared; 100 ms is then replaced by 400 ms, so at 200 ms nothing
// has fired; clearing at 200 ms and waiting to 500 ms, past the old 400 ms, shows the clear also
// holds.
asio::awaitable<void> clearedOrMovedDeadline() {
  auto p = co_await makePair();
  p.deadline->expireAfter(50ms);
  p.deadline->clear();
  p.deadline->expireAfter(100ms);
  p.deadline->expireAfter(400ms);  // the later setting replaces the earlier
  co_await test::pause(200ms);
  EXPECT_FALSE(p.deadline->expired());
  p.deadline->clear();
  co_await test::pause(300ms);
  EXPECT_FALSE(p.deadline->expired());
  // With the deadline cleared, a byte from the far end still reaches the wrapped reader, so the
  // connection stayed open.
  co_await asio::async_write(p.far, asio::buffer("x", 1), asio::use_awaitable);
  auto [ec, n] = co_await readOne(*p.near);
  EXPECT_FALSE(ec);
  EXPECT_EQ(n, 1u);
}

TEST(connDeadline, clearingOrMovingTheDeadlineKeepsTheConnection) {
  test::runUnderDeadline(clearedOrMovedDeadline());
}

// The counter is captured by reference and lives in this coroutine frame; after a 20 ms deadline
// and a 60 ms wait it must be exactly 1, so the callback fired once.
asio::awaitable<void> closerAndLifetime() {
  auto ex = co_await asio::this_coro::executor;
  auto d = std::make_shared<connDeadline>(ex);
  int closed = 0;
  d->onExpire([&closed] { ++closed; });
  d->expireAfter(20ms);
  co_await test::pause(60ms);
  EXPECT_EQ(closed, 1);

  // A transport destroyed before its deadline leaves nothing behind that could fire.
  auto p = co_await makePair();
  p.deadline->expireAfter(30ms);
  // The transport is destroyed right after a 30 ms deadline is set; after 80 ms the deadline still
  // reports not expired.
  p.near.reset();
  co_await test::pause(80ms);
  EXPECT_FALSE(p.deadline->expired());
}

TEST(connDeadline, closesTheRawConnectionBeforeWrappingAndOutlivesItsTransport) {
  test::runUnderDeadline(closerAndLifetime());
}

}  // namespace
}  // namespace vesk::net
