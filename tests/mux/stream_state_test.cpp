/*
 * Unit tests for streamState and recvBuffer with no session or socket involved. deliver copies the
 * session reader's three steps: beginData checks the whole frame length against the receive
 * window, prepareData hands out writable space, and commitData makes the bytes readable. drain
 * reads through the stream's read. The tests cover phase changes on ACK, FIN, RST and close; the
 * result flags of close and the close timeout; the half-window update rule; refused data; reset
 * and end-of-stream readiness; send-window accounting; and recvBuffer's handling of reservations,
 * compaction and growth.
 */
#include "mux/stream_state.hpp"

#include "mux/errors.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace vesk::mux {
namespace {

using phase = streamPhase;

// Delivers len bytes of value v the way the session's reader does.
void deliver(streamState& s, std::size_t len, std::uint8_t v = 'x') {
  // beginData returns an error code that is false on success. Inside this void helper,
  // ASSERT_FALSE only returns from the helper.
  ASSERT_FALSE(s.beginData(static_cast<std::uint32_t>(len)));
  auto dst = s.prepareData(len);
  std::memset(dst.data(), v, len);
  s.commitData(len);
}

// Returns the number of bytes actually read, which can be less than n when less is buffered.
std::size_t drain(streamState& s, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  return s.read(out);
}

TEST(streamState, flagTransitions) {
  struct testCase {
    char const* name;
    phase start;
    char event;  // a ACK, f FIN, r RST, c close
    phase want;
  };
  testCase const cases[] = {
      {"ack establishes", phase::synSent, 'a', phase::established},
      {"ack elsewhere ignored", phase::remoteClose, 'a', phase::remoteClose},
      {"fin from syn sent", phase::synSent, 'f', phase::remoteClose},
      {"fin from syn received", phase::synReceived, 'f', phase::remoteClose},
      {"fin from established", phase::established, 'f', phase::remoteClose},
      {"fin after local close", phase::localClose, 'f', phase::closed},
      {"rst anywhere", phase::localClose, 'r', phase::reset},
      {"close established", phase::established, 'c', phase::localClose},
      {"close syn sent", phase::synSent, 'c', phase::localClose},
      {"close after remote close", phase::remoteClose, 'c', phase::closed},
      {"close after reset", phase::reset, 'c', phase::reset},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // The state is built directly in the start phase, without going through the earlier
    // transitions.
    streamState s(1, c.start);
    switch (c.event) {
      case 'a': s.ack(); break;
      // Every FIN in the table comes from a phase that allows it, so fin must succeed.
      case 'f': ASSERT_TRUE(s.fin()); break;
      case 'r': s.rst(); break;
      case 'c': s.close(); break;
    }
    EXPECT_EQ(s.phase(), c.want);
  }
}

TEST(streamState, finWhereNotAllowedIsUnexpectedFlag) {
  // A FIN is refused once the peer has sent one already, or once the stream is closed or reset.
  for (auto p : {phase::remoteClose, phase::closed, phase::reset}) {
    streamState s(1, p);
    auto r = s.fin();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), make_error_code(error::unexpectedFlag));
  }
  streamState s(1, phase::localClose);
  auto r = s.fin();
  ASSERT_TRUE(r);
  // The value true means both ends are now closed and the stream can be unregistered.
  EXPECT_TRUE(*r);  // both ends closed: unregister
}

TEST(streamState, closeSendsOneFinAndTellsWhatFollows) {
  streamState s(1, phase::established);
  // The first close from established sends a FIN and starts the timer that waits for the peer's
  // FIN.
  auto first = s.close();
  EXPECT_TRUE(first.sendFin);
  EXPECT_TRUE(first.startCloseTimer);
  EXPECT_FALSE(first.reachedClosed);
  EXPECT_FALSE(s.close().sendFin);

  // From remoteClose, close reaches closed at once, so no timer is needed.
  streamState half(2, phase::remoteClose);
  auto last = half.close();
  EXPECT_TRUE(last.sendFin);
  EXPECT_TRUE(last.reachedClosed);
  EXPECT_FALSE(last.startCloseTimer);

  // s is still in localClose, so the timeout moves it to closed and returns true. half is already
  // closed, so the timeout returns false.
  EXPECT_TRUE(s.closeTimedOut());
  EXPECT_EQ(s.phase(), phase::closed);
  EXPECT_FALSE(half.closeTimedOut());
}

TEST(streamState, windowRuleAnnouncesOnlyHalfTheWindowOrMore) {
  streamState s(1, phase::established);
  EXPECT_EQ(s.windowUpdate(true), 0u);  // at open and accept: a flag with delta 0
  // Fills all initialWindow bytes, 262144, leaving a receive window of 0.
  deliver(s, initialWindow);
  EXPECT_EQ(s.recvWindow(), 0u);
  EXPECT_EQ(drain(s, 100000), 100000u);
  EXPECT_EQ(s.windowUpdate(false), std::nullopt);
  EXPECT_EQ(drain(s, 31072), 31072u);  // 131072 read in all: half the window
  EXPECT_EQ(s.windowUpdate(false), 131072u);
  EXPECT_EQ(s.recvWindow(), 131072u);
  EXPECT_EQ(s.windowUpdate(false), std::nullopt);
  // Only the 131072 bytes still buffered can be read. Giving them back returns the window to its
  // full initialWindow.
  EXPECT_EQ(drain(s, initialWindow), 131072u);
  EXPECT_EQ(s.windowUpdate(false), 131072u);
  EXPECT_EQ(s.recvWindow(), initialWindow);
}

TEST(streamState, dataBeyondTheReceiveWindowIsRefused) {
  streamState s(1, phase::established);
  // With initialWindow - 10 bytes in use, 11 more bytes are one too many and exactly 10 fit.
  deliver(s, initialWindow - 10);
  EXPECT_EQ(s.beginData(11), make_error_code(error::recvWindowExceeded));
  EXPECT_FALSE(s.beginData(10));
}

TEST(streamState, bytesStillArrivingCountAsBuffered) {
  streamState s(1, phase::established);
  // beginData reserves window for the whole frame up front, though only 1000 bytes of it are
  // written and read here.
  ASSERT_FALSE(s.beginData(initialWindow));
  auto dst = s.prepareData(1000);
  std::memset(dst.data(), 'a', 1000);
  s.commitData(1000);
  EXPECT_EQ(drain(s, 1000), 1000u);
  // The rest of the frame is on its way: nothing may be given back for it yet.
  EXPECT_EQ(s.windowUpdate(false), std::nullopt);
}

TEST(streamState, readerSeesResetBeforeBufferedData) {
  streamState s(1, phase::established);
  deliver(s, 10);
  EXPECT_EQ(s.readable(), readiness::data);
  s.rst();
  // After rst the stream reads as reset even with 10 bytes still buffered, and writes fail with
  // connectionReset.
  EXPECT_EQ(s.readable(), readiness::reset);
  EXPECT_EQ(s.writable(), make_error_code(error::connectionReset));
}

TEST(streamState, remoteCloseDeliversBufferThenEndOfStreamAndStillWrites) {
  streamState s(1, phase::established);
  deliver(s, 10);
  ASSERT_TRUE(s.fin());
  EXPECT_EQ(s.readable(), readiness::data);
  // After the peer's FIN, writing is still allowed: writable returns no error.
  EXPECT_FALSE(s.writable());
  EXPECT_EQ(drain(s, 64), 10u);
  EXPECT_EQ(s.readable(), readiness::endOfStream);
  s.close();
  EXPECT_EQ(s.writable(), make_error_code(error::streamClosed));
}

TEST(streamState, sendWindowIsTakenAndGivenBack) {
  streamState s(1, phase::established);
  // Asking for 1 MiB grants only initialWindow, and an empty window then grants 0. After growing
  // by 100, taking 60 and returning 60, the window is back at 100.
  EXPECT_EQ(s.takeSendWindow(1u << 20), initialWindow);
  EXPECT_EQ(s.takeSendWindow(1), 0u);
  s.growSendWindow(100);
  EXPECT_EQ(s.takeSendWindow(60), 60u);
  s.returnSendWindow(60);
  EXPECT_EQ(s.sendWindow(), 100u);
}

TEST(recvBuffer, keepsAReservationValidWhileTheApplicationReads) {
  recvBuffer b;
  auto first = b.prepare(4);
  std::memcpy(first.data(), "abcd", 4);
  b.commit(4);
  // The second reservation sits after the first 4 committed bytes and stays open while the reader
  // waits.
  auto second = b.prepare(4);  // the reader waits for these bytes from the connection
  std::uint8_t out[8];
  EXPECT_EQ(b.read(out), 4u);  // empties the buffer: it must not rewind under the reservation
  std::memcpy(second.data(), "efgh", 4);
  b.commit(4);
  // The bytes written into the old reservation are read intact.
  ASSERT_EQ(b.read(out), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "efgh");
}

TEST(recvBuffer, compactsAndGrowsWithoutLosingBytes) {
  recvBuffer b;
  std::string want;
  std::string got;
  for (int round = 0; round < 50; ++round) {
    // n grows from 1000 by 997 each round up to 49853. Each round reads only n / 2 + 7 bytes, so
    // unread data piles up and the buffer has to compact and grow.
    std::size_t n = 1000 + round * 997;
    auto dst = b.prepare(n);
    for (std::size_t i = 0; i < n; ++i) {
      dst[i] = static_cast<std::uint8_t>('a' + (want.size() + i) % 26);
    }
    want.append(reinterpret_cast<char*>(dst.data()), n);
    b.commit(n);
    std::vector<std::uint8_t> out(n / 2 + 7);
    std::size_t k = b.read(out);
    got.append(reinterpret_cast<char*>(out.data()), k);
  }
  // Reads whatever the rounds left behind, so got can be compared with everything written.
  std::vector<std::uint8_t> rest(b.size());
  b.read(rest);
  got.append(reinterpret_cast<char*>(rest.data()), rest.size());
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace vesk::mux
