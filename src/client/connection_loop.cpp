/*
 * Keeps the client connected to the server. connectionLoop calls runSession again and again.
 * runSession dials, wraps the connection in a deadline, opens the control stream and runs
 * shakeHands. It then records the session in clientState and serves incoming streams until the
 * session closes. Each ending clears the session, then the loop waits out a backoff that doubles
 * up to longestBackoff; it stops for good only when the server rejects the handshake.
 */
#include "client/connection_loop.hpp"

#include "client/control_dial.hpp"
#include "client/stream_forwarding.hpp"
#include "common/log.hpp"
#include "common/spawn.hpp"
#include "common/text.hpp"
#include "net/conn_deadline.hpp"
#include "protocol/messages.hpp"
#include "protocol/stream_io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

namespace vesk::client {

namespace asio = boost::asio;

namespace {

// The handshake on the control stream; an empty error means the server accepted us.
asio::awaitable<sessionEnd> shakeHands(clientState& st, mux::stream& control,
                                       sessionOptions const& opt, protocol::handshakeReply& reply) {
  auto names = st.tunnels.names();
  // With no tunnels nothing is sent. The ending is not marked rejected, so the loop retries.
  if (names.empty()) {
    co_return sessionEnd{"no tunnels configured"};
  }
  protocol::handshake hello{opt.token, std::move(names)};
  if (auto sent = co_await protocol::writeMessage(control, hello); !sent) {
    co_return sessionEnd{"send handshake: " + sent.error().text};
  }
  if (auto got = co_await protocol::readMessage(control, reply, protocol::noLimit); !got) {
    co_return sessionEnd{"read handshake reply: " + got.error().text};
  }
  if (!reply.ok) {
    logLine("server rejected us: " + reply.error);
    // The second field marks a rejection, which ends connectionLoop instead of retrying.
    co_return sessionEnd{reply.error, true};
  }
  co_return sessionEnd{};
}

void logTunnelsUp(clientState& st, protocol::handshakeReply const& reply) {
  for (auto const& url : reply.urls) {
    logLine("tunnel up: " + url);
  }
  for (auto const& [sub, target] : st.tunnels.all()) {
    logLine("  " + sub + " -> " + target);
  }
}

// Serves the streams the server opens until the session ends.
asio::awaitable<std::string> acceptStreams(clientState& st, mux::session& sess) {
  for (;;) {
    auto [ec, s] = co_await sess.acceptStream();
    if (ec) {
      co_return "session closed: " + ec.message();
    }
    // Each stream runs in its own task, so accepting goes on while earlier streams are served.
    spawnTask(sess.get_executor(), handleStream(std::move(s), st), "stream");
  }
}

// Whole seconds as the log shows them; waits shrunk below a second (in tests) in milliseconds.
std::string waitText(std::chrono::milliseconds wait) {
  // A 500 ms wait gives "500ms"; a 30 s wait goes through durationText.
  if (wait < std::chrono::seconds{1}) {
    return std::to_string(wait.count()) + "ms";
  }
  return durationText(std::chrono::duration_cast<std::chrono::seconds>(wait));
}

}  // namespace

asio::awaitable<sessionEnd> runSession(clientState& st, sessionOptions const& opt,
                                       std::chrono::milliseconds& backoff) {
  auto ex = co_await asio::this_coro::executor;
  auto conn = co_await dialControl(ex, st.serverAddr, opt, st.timings.dialTimeout);
  if (!conn) {
    co_return sessionEnd{"dial " + st.serverAddr + ": " + conn.error().text};
  }
  auto deadline = std::make_shared<net::connDeadline>(ex);
  auto sess = mux::session::create(deadline->wrap(std::move(*conn)), mux::role::client,
                                   st.timings.session);
  // The deadline spans opening the control stream and the whole handshake. The clear below lifts
  // it once the server accepts.
  deadline->expireAfter(st.timings.handshakeTimeout);
  auto [oec, control] = co_await sess->openStream();
  if (oec) {
    sess->close();
    co_return sessionEnd{"open control stream: " + oec.message()};
  }
  protocol::handshakeReply reply;
  auto end = co_await shakeHands(st, control, opt, reply);
  // A rejection with an empty error text still counts as an ending.
  if (!end.error.empty() || end.rejected) {
    sess->close();
    co_return end;
  }
  deadline->clear();
  // Backoff is reset only after an accepted handshake, so failed dials and handshakes keep
  // doubling it.
  backoff = st.timings.firstBackoff;
  st.setSession(sess, reply.domain);
  logTunnelsUp(st, reply);
  auto closed = co_await acceptStreams(st, *sess);
  sess->close();
  co_return sessionEnd{std::move(closed)};
}

asio::awaitable<void> connectionLoop(clientState& st, sessionOptions opt) {
  auto backoff = st.timings.firstBackoff;
  asio::steady_timer timer{co_await asio::this_coro::executor};
  for (;;) {
    auto end = co_await runSession(st, opt, backoff);
    // The session is cleared after every ending, rejection included, so the local API sees the
    // client as disconnected.
    st.clearSession();
    if (end.rejected) {
      co_return;
    }
    logLine("session ended: " + end.error + " \u2014 reconnecting in " + waitText(backoff));
    timer.expires_after(backoff);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // With the defaults the waits run 1, 2, 4, 8 and 16 s, then 30 s each time. The wait just
    // taken used the value before doubling.
    backoff = std::min(backoff * 2, st.timings.longestBackoff);
  }
}

}  // namespace vesk::client
