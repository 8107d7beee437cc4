// Stream reads, writes, deadlines and cancellation against a raw frame peer.

#include "mux/session.hpp"

#include "mux/stream_state.hpp"

#include "support/raw_peer.hpp"
#include "support/run_under_deadline.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::mux {
namespace {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;
using test::dataFrame;
using test::expectFrame;
using test::require;
using test::windowUpdate;

// Tests a single stream's reads and writes against a raw peer. acceptOne builds a server session,
// has the peer open stream 1, accepts it and consumes the ACK, then returns the session and stream
// together so both stay alive for the test. The tests check that a reset wins over buffered data,
// that a peer FIN ends reads but not writes, that writes are cut to the send window and stopped by
// a write deadline, that a read deadline and a cancellation leave the stream usable, and that a
// second concurrent read is refused with already_started.
std::span<std::uint8_t const> bytes(std::string const& s) {
  return {reinterpret_cast<std::uint8_t const*>(s.data()), s.size()};
}

// A session with one established stream that the peer opened (id 1).
struct acceptedStream {
  // Keeping the peered session here keeps the session and its peer alive for as long as the stream
  // is used.
  test::peeredSession p;
  stream s;
};

awaitable<acceptedStream> acceptOne() {
  auto ex = co_await asio::this_coro::executor;
  acceptedStream a;
  a.p = test::sessionWithPeer(ex, role::server);
  co_await a.p.peer->send(windowUpdate(1, flagSyn));
  auto [ec, s] = co_await a.p.sess->acceptStream();
  require(!ec, ec.message());
  co_await expectFrame(*a.p.peer, windowUpdate(1, flagAck));
  a.s = s;
  co_return a;
}

awaitable<void> resetBeatsBufferedData() {
  auto a = co_await acceptOne();
  co_await a.p.peer->send(dataFrame(1, 5), bytes("bytes"));
  co_await a.p.peer->send(windowUpdate(1, flagRst));
  // The session reads frames in order, so an answer to this ping means the data and the RST have
  // both been handled.
  co_await a.p.peer->send(test::pingFrame(flagSyn, 1));  // both frames read once answered
  co_await expectFrame(*a.p.peer, test::pingFrame(flagAck, 1));
  std::array<char, 16> buf;
  // The read fails with connectionReset even though 5 bytes are buffered.
  auto [rec, n] = co_await a.s.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
  EXPECT_EQ(rec, error::connectionReset);
  EXPECT_EQ(rec.message(), "connection reset");
  auto [wec, m] = co_await a.s.async_write_some(asio::buffer(buf), as_tuple(use_awaitable));
  EXPECT_EQ(wec, error::connectionReset);
  a.p.sess->close();
}

TEST(stream, readAfterResetFailsEvenWithBufferedData) {
  test::runUnderDeadline(resetBeatsBufferedData());
}

awaitable<void> halfCloseByPeer() {
  auto a = co_await acceptOne();
  // FIN on the Data frame itself: its payload must still be read before end of stream.
  co_await a.p.peer->send(dataFrame(1, 4, flagFin), bytes("last"));
  std::string got;
  got.resize(10);
  // Asking for 10 bytes returns the 4 that came before the FIN, together with eof.
  auto [ec, n] = co_await asio::async_read(a.s, asio::buffer(got), as_tuple(use_awaitable));
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(got.substr(0, n), "last");
  co_await asio::async_write(a.s, asio::buffer(std::string("reply")), use_awaitable);
  auto f = co_await expectFrame(*a.p.peer, dataFrame(1, 5));
  EXPECT_EQ(std::string(f.payload.begin(), f.payload.end()), "reply");
  a.s.close();
  co_await expectFrame(*a.p.peer, windowUpdate(1, flagFin));
  // The peer's FIN had already arrived, so the local FIN closes both ends and unregisters the
  // stream.
  EXPECT_EQ(a.p.sess->streamCount(), 0u);  // both ends closed
  a.p.sess->close();
}

TEST(stream, afterThePeersFinReadsEndAndWritesStillGo) { test::runUnderDeadline(halfCloseByPeer()); }

struct writeResult {
  boost::system::error_code ec;
  std::size_t n = 0;
};

// The result is stored through the reference so the caller can check it after the && join.
awaitable<void> writeSome(stream s, asio::const_buffer b, writeResult& out) {
  auto [ec, n] = co_await s.async_write_some(b, as_tuple(use_awaitable));
  out = {ec, n};
}

awaitable<void> receiveFrame(test::rawPeer& peer, frameHeader want, test::rawFrame& out) {
  out = co_await expectFrame(peer, want);
}

awaitable<void> writesFollowTheSendWindow() {
  auto a = co_await acceptOne();
  // One full window plus 1000 bytes. The i * 7 values let a payload be matched against its exact
  // offset.
  std::vector<std::uint8_t> data(initialWindow + 1000);
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<std::uint8_t>(i * 7);
  }
  a.s.setWriteDeadline(std::chrono::steady_clock::now() + milliseconds{200});
  writeResult w;
  test::rawFrame f;
  co_await (writeSome(a.s, asio::buffer(data), w) &&
            receiveFrame(*a.p.peer, dataFrame(1, initialWindow), f));  // one frame: the window
  // Only initialWindow bytes could be sent. The 200 ms deadline then ends the wait for more
  // window.
  EXPECT_EQ(w.ec, error::deadlineReached);  // the window ran out and no update came
  EXPECT_EQ(w.n, initialWindow);
  EXPECT_TRUE(std::equal(f.payload.begin(), f.payload.end(), data.begin()));

  a.s.setWriteDeadline(std::chrono::steady_clock::time_point::max());
  co_await a.p.peer->send(windowUpdate(1, 0, 600));
  // Two updates of 600 give a window of 1200. The 1000-byte write fits in it with 200 to spare.
  co_await a.p.peer->send(windowUpdate(1, 0, 600));
  // Two pieces, one frame.
  std::size_t n = w.n;
  std::array<asio::const_buffer, 2> pieces{asio::buffer(data.data() + n, 500),
                                           asio::buffer(data.data() + n + 500, 500)};
  co_await asio::async_write(a.s, pieces, use_awaitable);
  auto g = co_await expectFrame(*a.p.peer, dataFrame(1, 1000));
  EXPECT_TRUE(std::equal(g.payload.begin(), g.payload.end(), data.begin() + n));
  a.p.sess->close();
}

TEST(stream, writesAreCutToTheSendWindowAndWaitForMore) {
  test::runUnderDeadline(writesFollowTheSendWindow());
}

awaitable<void> readDeadlineAndCancellation() {
  auto a = co_await acceptOne();
  std::array<char, 8> buf;
  // No data comes, so the 50 ms deadline ends the read.
  a.s.setReadDeadline(std::chrono::steady_clock::now() + milliseconds{50});
  auto [ec, n] = co_await a.s.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
  EXPECT_EQ(ec, error::deadlineReached);
  EXPECT_EQ(ec.message(), "i/o deadline reached");
  // The deadline is cleared, so it cannot cut short the reads that follow.
  a.s.setReadDeadline(std::chrono::steady_clock::time_point::max());

  // A read raced against a timer is cancelled; the stream stays usable.
  asio::steady_timer timer(co_await asio::this_coro::executor, milliseconds{30});
  // The timer wins at index 1, and || cancels the pending read.
  auto r = co_await (a.s.async_read_some(asio::buffer(buf), as_tuple(use_awaitable)) ||
                     timer.async_wait(as_tuple(use_awaitable)));
  EXPECT_EQ(r.index(), 1u);
  // The cancelled read consumed nothing, so the next read gets these bytes in full.
  co_await a.p.peer->send(dataFrame(1, 3), bytes("abc"));
  auto [ec2, m] = co_await a.s.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
  EXPECT_FALSE(ec2);
  EXPECT_EQ(std::string(buf.data(), m), "abc");
  a.p.sess->close();
}

TEST(stream, readDeadlineAndCancellationStopAWaitingRead) {
  test::runUnderDeadline(readDeadlineAndCancellation());
}

awaitable<void> oneOperationAtATime() {
  auto a = co_await acceptOne();
  std::array<char, 8> one;
  std::array<char, 8> two;
  // The second read fails at once with already_started, which makes it finish first; || then
  // cancels the first read.
  auto r = co_await (a.s.async_read_some(asio::buffer(one), as_tuple(use_awaitable)) ||
                     a.s.async_read_some(asio::buffer(two), as_tuple(use_awaitable)));
  require(r.index() == 1, "the second read finished first");
  EXPECT_EQ(std::get<0>(std::get<1>(r)), asio::error::already_started);
  a.p.sess->close();
}

TEST(stream, aSecondConcurrentReadIsRefused) { test::runUnderDeadline(oneOperationAtATime()); }

}  // namespace
}  // namespace vesk::mux
