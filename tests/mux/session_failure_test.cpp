// How a session ends: protocol failures, the peer's Go-Away, and its timers.

#include "mux/session.hpp"

#include "mux/stream_state.hpp"

#include "support/raw_peer.hpp"
#include "support/run_under_deadline.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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
using std::chrono::milliseconds;
using test::dataFrame;
using test::expectFrame;
using test::pingFrame;
using test::require;
using test::windowUpdate;

// Tests how a session comes to an end. endsWith feeds raw frames to a server session and can first
// expect a Go-Away with code 1. It then checks that the connection ends, that endReason and its
// message match the wanted error, that acceptStream reports that same error and that openStream
// reports sessionShutdown. The two table tests run endsWith over frames that break stream rules,
// which expect a Go-Away, and over bad headers and peer Go-Away codes, which do not. The timer
// tests shorten one setting from testSettings and check how the open timeout, close timeout,
// keep-alive and connection write timeout each end the session or reset a stream.
struct rawFrames {
  std::vector<frameHeader> headers;
};

// Sends the frames; the session must end with want, writing a Go-Away with code 1 first when
// goAway is set.
awaitable<void> endsWith(rawFrames in, error want, bool goAway) {
  // Server role: the cases open the odd stream id 1 from the peer, and the session accepts it as
  // an inbound stream.
  auto p = test::sessionWithPeer(co_await asio::this_coro::executor, role::server);
  // Frames go out in table order, so each later frame in a case depends on the SYN for stream 1
  // having been registered first.
  for (auto const& h : in.headers) {
    co_await p.peer->send(h);
  }
  // The Go-Away is read before the end of the connection, so it must be the last thing the session
  // writes before closing.
  if (goAway) {
    co_await expectFrame(*p.peer, test::goAwayFrame(1));
  }
  EXPECT_TRUE(co_await p.peer->readsEnd());
  // Waiting for the close ensures endReason is final before it is compared.
  co_await p.sess->waitClosed();
  EXPECT_EQ(p.sess->endReason(), want);
  // Comparing the messages as well checks that endReason uses the same error category as
  // make_error_code, not only the same number.
  EXPECT_EQ(p.sess->endReason().message(), make_error_code(want).message());
  auto [ec, s] = co_await p.sess->acceptStream();
  EXPECT_EQ(ec, want);  // accept reports the end reason
  auto [oec, none] = co_await p.sess->openStream();
  EXPECT_EQ(oec, error::sessionShutdown);  // open always says shutdown
}

TEST(sessionEnd, streamRuleFailuresSendGoAwayProtocolErrorFirst) {
  struct testCase {
    char const* name;
    rawFrames in;
    error want;
  };
  // "recv window exceeded" sends only a header whose length is initialWindow + 1, one byte over a
  // fresh stream's window, so the session refuses it on the header alone. "second fin": the first
  // FIN moves the stream to remoteClose, where a FIN is unexpectedFlag. "duplicate syn" reuses a
  // live id.
  testCase const cases[] = {
      {"recv window exceeded",
       {{windowUpdate(1, flagSyn), dataFrame(1, initialWindow + 1)}},
       error::recvWindowExceeded},
      {"second fin",
       {{windowUpdate(1, flagSyn), windowUpdate(1, flagFin), windowUpdate(1, flagFin)}},
       error::unexpectedFlag},
      {"duplicate syn", {{windowUpdate(1, flagSyn), windowUpdate(1, flagSyn)}},
       error::duplicateStream},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // true: each of these stream-rule failures must be answered with a Go-Away carrying code 1
    // before the connection closes.
    test::runUnderDeadline(endsWith(c.in, c.want, true));
  }
}

TEST(sessionEnd, badHeadersAndGoAwayCodesEndTheSessionWithoutGoAway) {
  struct testCase {
    char const* name;
    frameHeader h;
    error want;
  };
  // A ping header with version 1 is refused, and type 4 is not a known frame type. Peer Go-Away
  // codes 1 and 2 map to the protocol and internal errors, and 7 is neither, so it ends as
  // unexpectedGoAway.
  testCase const cases[] = {
      {"version 1", {.version = 1, .type = frameType::ping}, error::invalidVersion},
      {"type 4", {.type = static_cast<frameType>(4)}, error::invalidMsgType},
      {"go away 1", test::goAwayFrame(1), error::goAwayProtocolError},
      {"go away 2", test::goAwayFrame(2), error::goAwayInternalError},
      {"go away 7", test::goAwayFrame(7), error::unexpectedGoAway},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // false: the peer broke the framing or announced its own Go-Away, so the session closes
    // without writing one of its own.
    test::runUnderDeadline(endsWith({{c.h}}, c.want, false));
  }
}

// As a client the session opens ids 1 and 3. Only 3 is acknowledged, so stream 1's 100 ms open
// timer fires and closes the whole session, not just stream 1.
awaitable<void> openTimeoutClosesSession() {
  auto settings = test::testSettings();
  settings.streamOpenTimeout = milliseconds{100};
  auto p = test::sessionWithPeer(co_await asio::this_coro::executor, role::client, settings);
  // openStream returns before any ACK arrives; the SYN frames are read from the peer afterwards.
  auto [ec, s] = co_await p.sess->openStream();
  require(!ec, ec.message());
  auto [ec2, acked] = co_await p.sess->openStream();
  require(!ec2, ec2.message());
  co_await expectFrame(*p.peer, windowUpdate(1, flagSyn));
  co_await expectFrame(*p.peer, windowUpdate(3, flagSyn));
  co_await p.peer->send(windowUpdate(3, flagAck));  // only stream 3 is acknowledged
  // The wait is far longer than the 100 ms open timeout, which leaves room for the timer to fire
  // and the connection to close.
  EXPECT_TRUE(co_await p.peer->readsEnd(milliseconds{2000}));
  EXPECT_TRUE(p.sess->isClosed());
  // An open timeout ends the session with the plain shutdown reason, not with an error of its own.
  EXPECT_EQ(p.sess->endReason(), error::sessionShutdown);
}

TEST(sessionEnd, anOpenWithoutAckInTimeClosesTheWholeSession) {
  test::runUnderDeadline(openTimeoutClosesSession());
}

// An ACK that arrives within the 100 ms open timeout must cancel the timer. The 300 ms of silence
// is three timeouts, long enough for a still-running timer to have closed the connection.
awaitable<void> ackInTimeKeepsSession() {
  auto settings = test::testSettings();
  settings.streamOpenTimeout = milliseconds{100};
  auto p = test::sessionWithPeer(co_await asio::this_coro::executor, role::client, settings);
  auto [ec, s] = co_await p.sess->openStream();
  require(!ec, ec.message());
  co_await expectFrame(*p.peer, windowUpdate(1, flagSyn));
  co_await p.peer->send(windowUpdate(1, flagAck));
  EXPECT_TRUE(co_await p.peer->staysQuiet(milliseconds{300}));
  EXPECT_FALSE(p.sess->isClosed());
  // The session stays open on its own, so the test closes it.
  p.sess->close();
}

TEST(sessionEnd, anAckInTimeStopsTheOpenTimer) { test::runUnderDeadline(ackInTimeKeepsSession()); }

// With a 100 ms close timeout, a local close that gets no FIN from the peer resets the stream, and
// the session carries on.
awaitable<void> closeTimeoutResetsStream() {
  auto settings = test::testSettings();
  settings.streamCloseTimeout = milliseconds{100};
  auto p = test::sessionWithPeer(co_await asio::this_coro::executor, role::client, settings);
  auto [ec, s] = co_await p.sess->openStream();
  require(!ec, ec.message());
  co_await expectFrame(*p.peer, windowUpdate(1, flagSyn));
  co_await p.peer->send(windowUpdate(1, flagAck));
  s.close();
  // The second close must not send another frame.
  s.close();
  co_await expectFrame(*p.peer, windowUpdate(1, flagFin));  // one FIN for two closes
  co_await expectFrame(*p.peer, windowUpdate(1, flagRst));  // the peer never sent its FIN
  // After the RST the stream is unregistered. The ping exchange that follows shows the session
  // still reads and answers.
  EXPECT_EQ(p.sess->streamCount(), 0u);
  EXPECT_FALSE(p.sess->isClosed());
  co_await p.peer->send(pingFrame(flagSyn, 5));
  co_await expectFrame(*p.peer, pingFrame(flagAck, 5));
  p.sess->close();
}

TEST(sessionEnd, aClosedStreamWithoutThePeersFinIsResetAfterTheCloseTimeout) {
  test::runUnderDeadline(closeTimeoutResetsStream());
}

// Keep-alive pings every 50 ms. The ping value travels in the header's length field, so the answer
// echoes first.h.length. The second ping, value 1, is never answered, and that ends the session
// with keepAliveTimeout.
awaitable<void> keepAliveDropsSilentPeer() {
  auto settings = test::testSettings();
  settings.enableKeepAlive = true;
  settings.keepAliveInterval = milliseconds{50};
  settings.connectionWriteTimeout = milliseconds{150};
  auto p = test::sessionWithPeer(co_await asio::this_coro::executor, role::client, settings);
  auto first = co_await expectFrame(*p.peer, pingFrame(flagSyn, 0));
  co_await p.peer->send(pingFrame(flagAck, first.h.length));  // answered: the session goes on
  auto start = std::chrono::steady_clock::now();
  co_await expectFrame(*p.peer, pingFrame(flagSyn, 1));  // never answered
  // The bound is 40 ms rather than 50 ms, which leaves slack for timer jitter around the
  // keep-alive interval.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds{40});
  EXPECT_TRUE(co_await p.peer->readsEnd());
  EXPECT_EQ(p.sess->endReason(), error::keepAliveTimeout);
  EXPECT_EQ(p.sess->endReason().message(), "keepalive timeout");
}

TEST(sessionEnd, keepAliveDropsAPeerThatStopsAnsweringPings) {
  test::runUnderDeadline(keepAliveDropsSilentPeer());
}

// data is borrowed by reference, so it must stay alive until this coroutine ends; the caller joins
// it with && to make sure of that.
awaitable<void> writeAll(stream s, std::vector<std::uint8_t>& data) {
  auto [ec, n] =
      co_await asio::async_write(s, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
  EXPECT_EQ(ec, error::streamClosed);  // the session ended under the write
}

// A 64 MiB window, 64u << 20, is larger than the 32 MiB written, so flow control never stops the
// write and only the stalled socket does. The && waits for both the failed write and the session's
// close, which comes with connectionWriteTimeout after 200 ms without progress.
awaitable<void> peerThatStopsReadingIsDropped() {
  auto settings = test::testSettings();
  settings.connectionWriteTimeout = milliseconds{200};
  auto p = test::sessionWithPeer(co_await asio::this_coro::executor, role::client, settings);
  auto [ec, s] = co_await p.sess->openStream();
  require(!ec, ec.message());
  // The peer grants a large window but never reads: the socket buffers fill and stay full.
  co_await p.peer->send(windowUpdate(1, flagAck, 64u << 20));
  // 32u << 20 is 33554432 bytes, half of the granted window and far more than the socket buffers
  // can hold.
  std::vector<std::uint8_t> data(32u << 20, 'w');
  co_await (writeAll(s, data) && p.sess->waitClosed());
  EXPECT_EQ(p.sess->endReason(), error::connectionWriteTimeout);
}

TEST(sessionEnd, aPeerThatStopsReadingIsDroppedAfterTheWriteTimeout) {
  test::runUnderDeadline(peerThatStopsReadingIsDropped());
}

}  // namespace
}  // namespace vesk::mux
