// A session driven by a raw frame peer: the frames it writes, byte for byte, and how it answers.

#include "mux/session.hpp"

#include "mux/stream_state.hpp"

#include "support/raw_peer.hpp"
#include "support/run_under_deadline.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::mux {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;
using test::expectFrame;
using test::pingFrame;
using test::require;
using test::windowUpdate;
using test::dataFrame;

// Drives one session against a raw peer that reads and writes frame headers directly, and checks
// the exact frames the session writes and how it answers. Each coroutine builds a session with
// sessionWithPeer, trades frames through send and expectFrame, and closes the session at the end.
// The TEST wraps it in runUnderDeadline, so a frame that never comes fails the test instead of
// hanging. The tests cover id parity, SYN and ACK on open and accept, pings, the receive window
// update, the accept backlog, unknown stream ids, the peer's normal Go-Away, local close, peer
// hang-up, the bound on unacknowledged opens and running out of ids.
awaitable<void> opensIdsOfItsRole(role r, std::uint32_t first) {
  auto p = test::sessionWithPeer(co_await asio::this_coro::executor, r);
  // Ids go up by two: a client opens 1 and then 3, a server 2 and then 4. Each open writes a SYN
  // window update with delta 0 before the next open.
  for (std::uint32_t want : {first, first + 2}) {
    auto [ec, s] = co_await p.sess->openStream();
    require(!ec, ec.message());
    EXPECT_EQ(s.id(), want);
    co_await expectFrame(*p.peer, windowUpdate(want, flagSyn));
  }
  p.sess->close();
}

TEST(session, clientOpensOddIdsAndServerEvenOnesWithASynFrame) {
  test::runUnderDeadline(opensIdsOfItsRole(role::client, 1));
  test::runUnderDeadline(opensIdsOfItsRole(role::server, 2));
}

awaitable<void> acceptAcksAndDeliversDataSentBeforeIt() {
  auto p = test::sessionWithPeer(co_await asio::this_coro::executor, role::server);
  std::string hello = "hello before accept";
  // Both the SYN and the data go out before acceptStream is called; the session must buffer the
  // data on the pending stream.
  co_await p.peer->send(windowUpdate(1, flagSyn));
  co_await p.peer->send(dataFrame(1, static_cast<std::uint32_t>(hello.size())),
                        {reinterpret_cast<std::uint8_t const*>(hello.data()), hello.size()});
  auto [ec, s] = co_await p.sess->acceptStream();
  require(!ec, ec.message());
  EXPECT_EQ(s.id(), 1u);
  // The ACK is written only when the application accepts, even though data has already arrived.
  co_await expectFrame(*p.peer, windowUpdate(1, flagAck));
  std::string got(hello.size(), '\0');
  co_await asio::async_read(s, asio::buffer(got), asio::use_awaitable);
  EXPECT_EQ(got, hello);
  // 19 bytes read is far below half the window, so no window update follows.
  EXPECT_TRUE(co_await p.peer->staysQuiet(std::chrono::milliseconds{50}));  // a small read
  p.sess->close();
}

TEST(session, acceptSendsAckAndDeliversDataSentBeforeIt) {
  test::runUnderDeadline(acceptAcksAndDeliversDataSentBeforeIt());
}

awaitable<void> answersPings() {
  auto p = test::sessionWithPeer(co_await asio::this_coro::executor, role::client);
  // An ACK for value 99, which no outstanding ping has.
  co_await p.peer->send(pingFrame(flagAck, 99));  // an answer nobody waits for changes nothing
  co_await p.peer->send(pingFrame(flagSyn, 7));
  co_await expectFrame(*p.peer, pingFrame(flagAck, 7));
  EXPECT_FALSE(p.sess->isClosed());
  p.sess->close();
}

TEST(session, pingSynIsAnsweredWithAckAndTheSameValueOnStreamZero) {
  test::runUnderDeadline(answersPings());
}

// The session's first ping carries value 0 in the length field, and the answer echoes it back.
awaitable<void> answersOwnPing(test::rawPeer& peer) {
  auto f = co_await expectFrame(peer, pingFrame(flagSyn, 0));
  co_await peer.send(pingFrame(flagAck, f.h.length));
}

awaitable<void> pingMeasuresRoundTripAndTimesOut() {
  auto settings = test::testSettings();
  settings.connectionWriteTimeout = std::chrono::milliseconds{100};
  auto p = test::sessionWithPeer(co_await asio::this_coro::executor, role::client, settings);
  auto ex = co_await asio::this_coro::executor;
  // Runs detached on the same executor, so it answers while ping() is waiting.
  asio::co_spawn(ex, answersOwnPing(*p.peer), asio::detached);
  auto [ec, rtt] = co_await p.sess->ping();
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_GE(rtt.count(), 0);
  auto [late, none] = co_await p.sess->ping();  // value 1, never answered
  EXPECT_EQ(late, error::deadlineReached);
  // deadlineReached also compares equal to errc::timed_out, so callers can test for either.
  EXPECT_EQ(late, boost::system::errc::timed_out);
  // The unanswered ping was still written, and it can be read after ping() has given up.
  co_await expectFrame(*p.peer, pingFrame(flagSyn, 1));
  // A failed ping does not end the session.
  EXPECT_FALSE(p.sess->isClosed());
  p.sess->close();
  // Once the session is closed, ping fails with sessionShutdown.
  auto [closed, zero] = co_await p.sess->ping();
  EXPECT_EQ(closed, error::sessionShutdown);
}

TEST(session, pingMeasuresTheRoundTripAndFailsWithoutAnswer) {
  test::runUnderDeadline(pingMeasuresRoundTripAndTimesOut());
}

// The window is 262144 bytes, since 131072 is half of it. Reading 100000 bytes is below half, so
// nothing is sent. Another 31072 makes 131072, which sends one update with flags 0 and delta
// 131072. The next 1000 bytes are all that was read since that update, so nothing follows.
awaitable<void> windowUpdateAfterHalfTheWindowIsRead() {
  auto p = test::sessionWithPeer(co_await asio::this_coro::executor, role::server);
  co_await p.peer->send(windowUpdate(1, flagSyn));
  auto [ec, s] = co_await p.sess->acceptStream();
  require(!ec, ec.message());
  co_await expectFrame(*p.peer, windowUpdate(1, flagAck));
  std::vector<std::uint8_t> full(initialWindow, 'z');
  // A single data frame fills the whole receive window.
  co_await p.peer->send(dataFrame(1, initialWindow), full);
  std::vector<std::uint8_t> buf(100000);
  co_await asio::async_read(s, asio::buffer(buf), asio::use_awaitable);
  EXPECT_TRUE(co_await p.peer->staysQuiet(std::chrono::milliseconds{50}));
  buf.resize(31072);  // 131072 read in all
  co_await asio::async_read(s, asio::buffer(buf), asio::use_awaitable);
  co_await expectFrame(*p.peer, windowUpdate(1, 0, 131072));
  buf.resize(1000);
  co_await asio::async_read(s, asio::buffer(buf), asio::use_awaitable);
  EXPECT_TRUE(co_await p.peer->staysQuiet(std::chrono::milliseconds{50}));
  p.sess->close();
}

TEST(session, oneWindowUpdateOnceHalfTheWindowIsReadAndNoneBefore) {
  test::runUnderDeadline(windowUpdateAfterHalfTheWindowIsRead());
}

awaitable<void> fullAcceptQueueResetsNewStreams() {
  auto settings = test::testSettings();
  settings.acceptBacklog = 2;
  // A backlog of 2: SYNs 1 and 3 fill the queue, so SYN 5 is refused with an RST and the session
  // stays open.
  auto p = test::sessionWithPeer(co_await asio::this_coro::executor, role::server, settings);
  for (std::uint32_t id : {1u, 3u, 5u}) {
    co_await p.peer->send(windowUpdate(id, flagSyn));
  }
  co_await expectFrame(*p.peer, windowUpdate(5, flagRst));
  // Accepting 1 and then 3 writes their ACKs in that order and frees room in the queue.
  for (std::uint32_t id : {1u, 3u}) {
    auto [ec, s] = co_await p.sess->acceptStream();
    require(!ec, ec.message());
    EXPECT_EQ(s.id(), id);
    co_await expectFrame(*p.peer, windowUpdate(id, flagAck));
  }
  co_await p.peer->send(windowUpdate(7, flagSyn));  // room again
  auto [ec, s] = co_await p.sess->acceptStream();
  // Stream 7 was queued because accepting 1 and 3 had emptied the queue.
  EXPECT_EQ(s.id(), 7u);
  EXPECT_FALSE(p.sess->isClosed());
  p.sess->close();
}

TEST(session, synBeyondTheAcceptBacklogIsResetAndTheSessionGoesOn) {
  test::runUnderDeadline(fullAcceptQueueResetsNewStreams());
}

awaitable<void> unknownStreamDataIsSkipped() {
  auto p = test::sessionWithPeer(co_await asio::this_coro::executor, role::client);
  std::vector<std::uint8_t> junk(70000, 0xEE);  // larger than the reader's buffer
  // Id 99 was never opened. Its payload has to be read and thrown away, or the next header would
  // be read from the middle of the data.
  co_await p.peer->send(dataFrame(99, static_cast<std::uint32_t>(junk.size())), junk);
  // A window update for the unknown id 101 is also ignored without ending the session.
  co_await p.peer->send(windowUpdate(101, 0, 5));
  co_await p.peer->send(pingFrame(flagSyn, 3));
  // The ping answer shows the session read both frames and is still in step with the framing.
  co_await expectFrame(*p.peer, pingFrame(flagAck, 3));
  EXPECT_FALSE(p.sess->isClosed());
  p.sess->close();
}

TEST(session, dataForAnUnknownIdIsSkippedAndTheNextFrameReadCorrectly) {
  test::runUnderDeadline(unknownStreamDataIsSkipped());
}

awaitable<void> goAwayNormalStopsOpensOnly() {
  auto p = test::sessionWithPeer(co_await asio::this_coro::executor, role::client);
  auto [ec, s] = co_await p.sess->openStream();
  require(!ec, ec.message());
  co_await expectFrame(*p.peer, windowUpdate(1, flagSyn));
  co_await p.peer->send(windowUpdate(1, flagAck));
  // Go-Away code 0 is the peer's normal leave; the session stays up.
  co_await p.peer->send(test::goAwayFrame(0));
  co_await p.peer->send(pingFrame(flagSyn, 1));  // the Go-Away has been read once this returns
  co_await expectFrame(*p.peer, pingFrame(flagAck, 1));
  auto [refused, none] = co_await p.sess->openStream();
  EXPECT_EQ(refused, error::remoteGoAway);
  EXPECT_EQ(refused.message(), "remote end is not accepting connections");
  std::string msg = "still here";
  // Stream 1, opened before the Go-Away, still sends data frames.
  co_await asio::async_write(s, asio::buffer(msg), asio::use_awaitable);
  auto f = co_await expectFrame(*p.peer, dataFrame(1, static_cast<std::uint32_t>(msg.size())));
  EXPECT_EQ(std::string(f.payload.begin(), f.payload.end()), msg);
  EXPECT_FALSE(p.sess->isClosed());
  p.sess->close();
}

TEST(session, goAwayNormalRefusesNewOpensWhileExistingStreamsGoOn) {
  test::runUnderDeadline(goAwayNormalStopsOpensOnly());
}

awaitable<void> closeWritesNothingMore() {
  auto p = test::sessionWithPeer(co_await asio::this_coro::executor, role::client);
  auto [ec, s] = co_await p.sess->openStream();
  require(!ec, ec.message());
  co_await expectFrame(*p.peer, windowUpdate(1, flagSyn));
  p.sess->close();
  // A second close has no further effect.
  p.sess->close();
  EXPECT_TRUE(p.sess->isClosed());
  EXPECT_EQ(p.sess->endReason(), error::sessionShutdown);
  EXPECT_TRUE(co_await p.peer->readsEnd());  // no Go-Away, no FIN: the connection just ends
  std::string msg = "late";
  auto [wec, n] =
      co_await asio::async_write(s, asio::buffer(msg), asio::as_tuple(asio::use_awaitable));
  // After the session closes, a stream write fails with streamClosed, but a read reports a plain
  // eof.
  EXPECT_EQ(wec, error::streamClosed);
  std::array<char, 4> buf;
  auto [rec, m] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  EXPECT_EQ(rec, asio::error::eof);
  s.close();
  auto [oec, none] = co_await p.sess->openStream();
  EXPECT_EQ(oec, error::sessionShutdown);
  auto [aec, none2] = co_await p.sess->acceptStream();
  EXPECT_EQ(aec, error::sessionShutdown);
  // waitClosed returns at once for a session that is already closed.
  co_await p.sess->waitClosed();
}

TEST(session, closeWritesNothingMoreAndEndsEveryStream) {
  test::runUnderDeadline(closeWritesNothingMore());
}

awaitable<void> peerHangUpEndsSession() {
  auto p = test::sessionWithPeer(co_await asio::this_coro::executor, role::server);
  // Closing the peer's end is seen by the server session as eof, and that becomes its end reason.
  p.peer->socket().close();
  auto [ec, s] = co_await p.sess->acceptStream();
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(p.sess->endReason(), asio::error::eof);
  co_await p.sess->waitClosed();
  EXPECT_TRUE(p.sess->isClosed());
}

TEST(session, theConnectionsEndIsTheEndReason) { test::runUnderDeadline(peerHangUpEndsSession()); }

// The id is written through the reference; the caller's variable outlives this coroutine because
// the two are joined with &&.
awaitable<void> openAfterAck(std::shared_ptr<session> sess, std::uint32_t& id) {
  auto [ec, s] = co_await sess->openStream();
  EXPECT_FALSE(ec);
  id = s.id();
}

// The peer sees nothing until it acknowledges stream 1; then the waiting open goes out.
awaitable<void> ackLater(test::rawPeer& peer) {
  // For 50 ms the second open holds back its SYN 3, because stream 1 is still waiting for its ACK.
  EXPECT_TRUE(co_await peer.staysQuiet(std::chrono::milliseconds{50}));
  co_await peer.send(windowUpdate(1, flagAck));
  co_await expectFrame(peer, windowUpdate(3, flagSyn));
}

awaitable<void> unackedOpensAreBounded() {
  auto settings = test::testSettings();
  // A backlog of 1 also bounds local opens waiting for an ACK. With stream 1 unacknowledged, the
  // second openStream waits and only sends SYN 3 after the ACK for 1.
  settings.acceptBacklog = 1;
  auto p = test::sessionWithPeer(co_await asio::this_coro::executor, role::client, settings);
  auto [ec, first] = co_await p.sess->openStream();
  require(!ec, ec.message());
  co_await expectFrame(*p.peer, windowUpdate(1, flagSyn));
  std::uint32_t second = 0;
  co_await (openAfterAck(p.sess, second) && ackLater(*p.peer));
  EXPECT_EQ(second, 3u);
  p.sess->close();
}

TEST(session, opensWaitingForTheirAckAreBoundedByTheBacklog) {
  test::runUnderDeadline(unackedOpensAreBounded());
}

awaitable<void> idsRunOut() {
  auto p = test::sessionWithPeer(co_await asio::this_coro::executor, role::client);
  // Jumps to 4294967293, which is 2^32 - 3. That id is still handed out, and the next open fails
  // with streamsExhausted instead of returning another id.
  p.sess->setNextStreamId(4294967293u);
  auto [ec, s] = co_await p.sess->openStream();
  EXPECT_FALSE(ec);
  EXPECT_EQ(s.id(), 4294967293u);
  auto [exhausted, none] = co_await p.sess->openStream();
  EXPECT_EQ(exhausted, error::streamsExhausted);
  p.sess->close();
}

TEST(session, openFailsOnceTheIdsRunOut) { test::runUnderDeadline(idsRunOut()); }

}  // namespace
}  // namespace vesk::mux
