/*
 * Drives the client's connection loop against a fake server in the same process and judges it by
 * the lines it logs. fakeServer accepts connections on a loopback port, and through acceptAll and
 * serveOne it answers each one by a per-connection script: close at once, accept the handshake,
 * reject it, never reply, or never start TLS. Each scenario races connectionLoop against a log
 * wait or a timer with ||, so the loop is cancelled once the expected lines appear. The checks
 * then cover reconnect waits, the handshake the server saw, certificate pinning and the timeouts.
 * Every scenario runs under runUnderDeadline and closes its fake server at the end.
 */
#include "client/connection_loop.hpp"

#include "common/spawn.hpp"
#include "crypto/digest.hpp"
#include "crypto/x509.hpp"
#include "support/fingerprint_text.hpp"
#include "support/run_under_deadline.hpp"
#include "support/log_capture.hpp"
#include "support/test_wait.hpp"
#include "net/tls.hpp"
#include "protocol/stream_io.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cctype>

namespace vesk::client {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
// Completions return tuples of (error, results) instead of throwing, so refused or cancelled
// operations can be checked as values.
constexpr auto ioToken = asio::as_tuple(asio::use_awaitable);
using clock = std::chrono::steady_clock;

// Both ends share these settings: keep-alive off and a one-second connection write timeout.
mux::settings sessionSettings() {
  mux::settings s;
  s.enableKeepAlive = false;
  s.connectionWriteTimeout = 1s;
  return s;
}

// What the fake server does with one connection.
enum class behaviour { closeAtOnce, accept, reject, neverReply, neverStartTLS };

// The server end for the client's connection loop: plays a script of behaviours, one per
// accepted connection (the last one repeats), over TCP or TLS.
struct fakeServer {
  // Port 0 lets the system pick a free loopback port, and address() reads it back. A null tls
  // means plain TCP.
  fakeServer(asio::any_io_executor ex, std::vector<behaviour> s, ssl::context* t)
      : listener(ex, {asio::ip::make_address("127.0.0.1"), 0}), script(std::move(s)), tls(t) {}

  std::string address() const {
    return "127.0.0.1:" + std::to_string(listener.local_endpoint().port());
  }
  // Stops accepting, closes every server-side session and destroys the held sockets, so the client
  // sees its connections end.
  void closeAll() {
    listener.close();
    for (auto& s : sessions) {
      s->close();
    }
    held.clear();
  }

  tcp::acceptor listener;
  std::vector<behaviour> script;
  ssl::context* tls;
  // Counts accepted connections and also serves as the index into script, capped at its last
  // entry.
  int connections = 0;
  std::vector<std::shared_ptr<mux::session>> sessions;
  // Sockets kept open with no TLS reply for neverStartTLS; they live until closeAll clears them.
  std::vector<tcp::socket> held;
  // Handshakes read from clients, in arrival order. A rejected client's handshake is recorded too.
  std::vector<protocol::handshake> hellos;
};

// Returns nullptr when the server-side TLS handshake fails, and serveOne then just returns.
asio::awaitable<std::unique_ptr<mux::transport>> serverTransport(fakeServer& f, tcp::socket s) {
  if (f.tls == nullptr) {
    co_return mux::makeTransport(std::move(s));
  }
  ssl::stream<tcp::socket> t{std::move(s), *f.tls};
  auto [ec] = co_await t.async_handshake(ssl::stream_base::server, ioToken);
  if (ec) {
    co_return nullptr;
  }
  co_return mux::makeTransport(std::move(t));
}

// For neverReply, the handshake is read and recorded and no reply is written. The session stays
// alive in f.sessions, so the client waits until its handshake timeout.
asio::awaitable<void> serveOne(fakeServer& f, tcp::socket s, behaviour b) {
  if (b == behaviour::closeAtOnce) {
    co_return;  // the socket closes here
  }
  if (b == behaviour::neverStartTLS) {
    f.held.push_back(std::move(s));
    co_return;
  }
  auto t = co_await serverTransport(f, std::move(s));
  if (!t) {
    co_return;
  }
  auto sess = mux::session::create(std::move(t), mux::role::server, sessionSettings());
  f.sessions.push_back(sess);
  auto [ec, control] = co_await sess->acceptStream();
  if (ec) {
    co_return;
  }
  protocol::handshake hello;
  auto got = co_await protocol::readMessage(control, hello, protocol::handshakeLimit);
  if (!got) {
    co_return;
  }
  f.hellos.push_back(hello);
  protocol::handshakeReply reply;
  if (b == behaviour::reject) {
    reply.error = "invalid token";
    co_await protocol::writeMessage(control, reply);
    // The reply is written before the close, so the client can read the rejection.
    sess->close();
  } else if (b == behaviour::accept) {
    reply.ok = true;
    // The reply holds one URL for each subdomain requested, under example.com, and the client logs
    // these as "tunnel up:" lines.
    for (auto const& n : hello.subdomains) {
      reply.urls.push_back("https://" + n + ".example.com");
    }
    reply.domain = "example.com";
    co_await protocol::writeMessage(control, reply);
  }
}

asio::awaitable<void> acceptAll(fakeServer& f) {
  for (;;) {
    auto [ec, s] = co_await f.listener.async_accept(ioToken);
    if (ec) {
      co_return;
    }
    // Connection i plays script[i], and past the end the last behaviour repeats. With
    // {closeAtOnce, closeAtOnce, accept, closeAtOnce}, the fourth connection and every later one
    // close at once.
    auto const i = std::min<std::size_t>(f.connections++, f.script.size() - 1);
    // Each connection runs as its own task, so a stalled one does not block the next accept.
    spawnTask(f.listener.get_executor(), serveOne(f, std::move(s), f.script[i]), "fake server");
  }
}

// Only the backoff bounds vary between cases. The two-second dial and handshake limits stay out of
// the way except where the stall cases shorten them.
clientTimings fastTimings(std::chrono::milliseconds firstBackoff,
                          std::chrono::milliseconds longestBackoff) {
  clientTimings t;
  t.dialTimeout = 2s;
  t.handshakeTimeout = 2s;
  t.firstBackoff = firstBackoff;
  t.longestBackoff = longestBackoff;
  t.session = sessionSettings();
  return t;
}

tunnelTable twoTunnels() {
  return {{"app", "127.0.0.1:9"}, {"zeta", "localhost:10"}};
}

// Runs the connection loop until `until` has been logged `n` times; false when it was not.
asio::awaitable<bool> loopUntil(clientState& st, sessionOptions const& opt,
                                test::logCapture& log, std::string const& until, std::size_t n,
                                std::chrono::milliseconds limit = 5s) {
  // Index 0 means the loop finished first. Only index 1 with a true wait result means the line was
  // logged n times within limit.
  auto outcome = co_await (connectionLoop(st, opt) || log.waitFor(until, limit, n));
  co_return outcome.index() == 1 && std::get<1>(outcome);
}

std::vector<std::string> linesWith(test::logCapture& log, std::string const& needle) {
  std::vector<std::string> out;
  for (auto const& l : log.lines()) {
    if (l.find(needle) != std::string::npos) {
      out.push_back(l);
    }
  }
  return out;
}

asio::awaitable<void> backsOff(test::logCapture& log) {
  // Binding a listener and then closing it leaves a loopback port with nothing listening, so every
  // dial is refused at once.
  tcp::acceptor closed{co_await asio::this_coro::executor,
                       {asio::ip::make_address("127.0.0.1"), 0}};
  auto const addr = "127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();
  clientState st{twoTunnels(), addr, "", twoTunnels(), fastTimings(10ms, 300ms)};
  sessionOptions opt{"token", true};
  bool const ran = co_await loopUntil(st, opt, log, "session ended: ", 7);
  EXPECT_TRUE(ran);
  auto ended = linesWith(log, "session ended: ");
  test::require(ended.size() >= 7, "seven attempts");
  // The wait doubles from 10 ms and stops at the 300 ms cap: 10, 20, 40, 80, 160, then 320 held to
  // 300, and 300 again.
  std::vector<std::string> const waits{"10ms", "20ms", "40ms", "80ms", "160ms", "300ms", "300ms"};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    EXPECT_EQ(ended[i], "session ended: dial " + addr +
                            ": Connection refused \u2014 reconnecting in " + waits[i]);
  }
}

TEST(connectionLoop, backsOffWhileTheServerIsDown) {
  test::logCapture log;
  test::runUnderDeadline(backsOff(log));
}

// Two failed attempts, a good session that the server ends, another failure: the wait after
// the good session starts over. Runs beside the loop and returns when it has seen it all.
asio::awaitable<void> watchReset(fakeServer& f, clientState& st, test::logCapture& log) {
  // Seeing the zeta mapping line shows the good session came up. The counts below check that each
  // tunnel was reported exactly once.
  bool const up = co_await log.waitFor("  zeta -> localhost:10", 5s);
  test::require(up, "the session came up");
  EXPECT_EQ(log.count("tunnel up: https://app.example.com"), 1u);
  EXPECT_EQ(log.count("tunnel up: https://zeta.example.com"), 1u);
  EXPECT_EQ(log.count("  app -> 127.0.0.1:9"), 1u);
  test::require(f.hellos.size() == 1, "one handshake");
  EXPECT_EQ(f.hellos[0].token, "the-token");
  EXPECT_EQ(f.hellos[0].subdomains, (std::vector<std::string>{"app", "zeta"}));
  auto view = st.session();
  EXPECT_NE(view.sess, nullptr);
  EXPECT_EQ(view.domain, "example.com");

  // Ending the good session from the server gives the third "session ended" line. The script's
  // last entry then closes the next connection at once, which gives the fourth.
  f.sessions.back()->close();
  bool const again = co_await log.waitFor("session ended: ", 5s, 4);
  test::require(again, "four ends");
  view = st.session();
  EXPECT_EQ(view.sess, nullptr);  // disconnected, but the domain stays
  EXPECT_EQ(view.domain, "example.com");
}

asio::awaitable<void> resetsAfterAGoodSession(test::logCapture& log) {
  using enum behaviour;
  auto ex = co_await asio::this_coro::executor;
  // Two quick failures wait 50 ms and then 100 ms. After the working session, the wait goes back
  // to 50 ms and then 100 ms.
  std::vector<behaviour> const script{closeAtOnce, closeAtOnce, accept, closeAtOnce};
  fakeServer f{ex, script, nullptr};
  spawnTask(f.listener.get_executor(), acceptAll(f), "fake accept");
  clientState st{twoTunnels(), f.address(), "", twoTunnels(), fastTimings(50ms, 1s)};
  sessionOptions opt{"the-token", true};
  // watchReset returns after the fourth end, and that return cancels the loop.
  co_await (connectionLoop(st, opt) || watchReset(f, st, log));
  auto ended = linesWith(log, "session ended: ");
  test::require(ended.size() >= 4, "four ends");
  EXPECT_TRUE(ended[0].ends_with(" \u2014 reconnecting in 50ms")) << ended[0];
  EXPECT_TRUE(ended[1].ends_with(" \u2014 reconnecting in 100ms")) << ended[1];
  // rfind at position 0 returns 0 only when the line starts with the prefix, so this checks that
  // the third end came from the closed session.
  EXPECT_EQ(ended[2].rfind("session ended: session closed: ", 0), 0u) << ended[2];
  EXPECT_TRUE(ended[2].ends_with(" \u2014 reconnecting in 50ms")) << ended[2];
  EXPECT_TRUE(ended[3].ends_with(" \u2014 reconnecting in 100ms")) << ended[3];
  f.closeAll();
}

TEST(connectionLoop, waitsOneStepAgainAfterAWorkingSession) {
  test::logCapture log;
  test::runUnderDeadline(resetsAfterAGoodSession(log));
}

struct tlsServer {
  ssl::context ctx{ssl::context::tls_server};
  std::string fingerprint;
};

tlsServer makeTLSServer() {
  auto pems = crypto::makeSelfSignedCert("vesk-control", std::chrono::system_clock::now());
  auto pair = crypto::parseCertPair(pems->certPem, pems->keyPem);
  // The fingerprint is the SHA-256 hex of the first DER certificate in the chain, freshly made for
  // each case.
  return {std::move(*net::makeServerTLSContext(*pair)), crypto::sha256Hex(pair->chainDer[0])};
}

struct pinCase {
  std::string name;
  std::string fingerprint;  // "good" stands for the server's own
  bool insecure;
  bool connects;
};

asio::awaitable<void> pins(test::logCapture& log, pinCase c) {
  auto tls = makeTLSServer();
  auto ex = co_await asio::this_coro::executor;
  std::vector<behaviour> const script{behaviour::accept};
  fakeServer f{ex, script, &tls.ctx};
  spawnTask(f.listener.get_executor(), acceptAll(f), "fake accept");
  clientState st{twoTunnels(), f.address(), "", twoTunnels(), fastTimings(10ms, 300ms)};
  auto fp = c.fingerprint;
  // Both "good" and "GOOD" become the server's own fingerprint. "GOOD" turns it into the
  // upper-case, colon-separated form to show that this form is accepted too.
  if (fp == "good") {
    fp = tls.fingerprint;
  } else if (fp == "GOOD") {
    fp = test::upperWithColons(tls.fingerprint);
  }
  sessionOptions opt{"token", false, c.insecure, fp};
  if (c.connects) {
    bool const up = co_await loopUntil(st, opt, log, "tunnel up: https://app.example.com", 1);
    EXPECT_TRUE(up);
    EXPECT_EQ(log.count("mismatch"), 0u);
  } else {
    bool const retried = co_await loopUntil(st, opt, log, "session ended: ", 2);
    EXPECT_TRUE(retried);
    // The wanted pin appears after normalizeFingerprint, in the same form as the fingerprint that
    // was received.
    std::string const want = "session ended: dial " + f.address() +
                             ": server certificate fingerprint mismatch:\n  got  " +
                             tls.fingerprint + "\n  want " + net::normalizeFingerprint(fp) +
                             " \u2014 reconnecting in ";
    auto ended = linesWith(log, "session ended: ");
    test::require(ended.size() >= 2, "two attempts");
    EXPECT_EQ(ended[0], want + "10ms");
    EXPECT_EQ(ended[1], want + "20ms");
    EXPECT_EQ(log.count("tunnel up"), 0u);
  }
  f.closeAll();
}

TEST(connectionLoop, pinsTheServerCertificate) {
  // With insecure set, the pin does not stop the connection: a wrong pin or an empty one still
  // connects.
  std::vector<pinCase> const cases{
      {"upper case with colons", "GOOD", false, true},
      {"plain form", "good", false, true},
      {"wrong fingerprint", "00:11:22:AA", false, false},
      {"insecure with a wrong fingerprint", "00:11:22:AA", true, true},
      {"insecure without a fingerprint", "", true, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    test::logCapture log;
    test::runUnderDeadline(pins(log, c));
  }
}

asio::awaitable<void> endsOnRefusal(test::logCapture& log) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<behaviour> const script{behaviour::reject};
  fakeServer f{ex, script, nullptr};
  spawnTask(f.listener.get_executor(), acceptAll(f), "fake accept");
  clientState st{twoTunnels(), f.address(), "", twoTunnels(), fastTimings(10ms, 300ms)};
  sessionOptions opt{"token", true};
  // A three-second timer takes the place of a log wait. Only the loop ending on its own (index 0)
  // passes, after one connection and with no reconnect line.
  asio::steady_timer limit{co_await asio::this_coro::executor, 3s};
  auto outcome = co_await (connectionLoop(st, opt) || limit.async_wait(ioToken));
  EXPECT_EQ(outcome.index(), 0u);  // the loop gave up by itself
  EXPECT_EQ(linesWith(log, "server rejected us: "),
            (std::vector<std::string>{"server rejected us: invalid token"}));
  EXPECT_EQ(log.count("session ended"), 0u);
  EXPECT_EQ(f.connections, 1);
  f.closeAll();
}

TEST(connectionLoop, stopsWhenTheServerRefuses) {
  test::logCapture log;
  test::runUnderDeadline(endsOnRefusal(log));
}

struct stallCase {
  std::string name;
  behaviour how;
  bool useTLS;
  std::string wantPrefix;
};

asio::awaitable<void> givesUpOnStall(test::logCapture& log, stallCase c) {
  auto tls = makeTLSServer();
  auto ex = co_await asio::this_coro::executor;
  std::vector<behaviour> const script{c.how};
  ssl::context* ctx = c.useTLS ? &tls.ctx : nullptr;
  fakeServer f{ex, script, ctx};
  spawnTask(f.listener.get_executor(), acceptAll(f), "fake accept");
  auto timings = fastTimings(10ms, 300ms);
  // The dial and handshake limits differ, so the elapsed time shows which one fired. A server that
  // never starts TLS is bounded by the dial timeout, and one that never replies by the handshake
  // timeout.
  timings.dialTimeout = 300ms;
  timings.handshakeTimeout = 400ms;
  clientState st{twoTunnels(), f.address(), "", twoTunnels(), timings};
  // The second field is true for plain TCP. The pin is the real fingerprint, so the TLS cases fail
  // only because the server stalls.
  sessionOptions opt{"token", !c.useTLS, false, tls.fingerprint};
  auto const start = clock::now();
  bool const ended = co_await loopUntil(st, opt, log, "session ended: ", 1);
  auto const took = clock::now() - start;
  EXPECT_TRUE(ended);
  auto lines = linesWith(log, "session ended: ");
  test::require(!lines.empty(), "an end");
  std::string const want = "session ended: " + c.wantPrefix;
  EXPECT_EQ(lines[0].rfind(want, 0), 0u) << lines[0];
  auto const bound = c.how == behaviour::neverStartTLS ? timings.dialTimeout
                                                       : timings.handshakeTimeout;
  // The lower bound allows 10 ms of timer slack, and the upper bound allows a full second.
  EXPECT_GE(took, bound - 10ms);
  EXPECT_LT(took, bound + 1s);
  f.closeAll();
}

TEST(connectionLoop, givesUpOnAServerThatStalls) {
  std::vector<stallCase> const cases{
      {"no handshake reply", behaviour::neverReply, false, "read handshake reply: "},
      {"no handshake reply over TLS", behaviour::neverReply, true, "read handshake reply: "},
      {"TLS never completes", behaviour::neverStartTLS, true, "dial 127.0.0.1:"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    test::logCapture log;
    test::runUnderDeadline(givesUpOnStall(log, c));
  }
}

asio::awaitable<void> needsTunnels(test::logCapture& log) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<behaviour> const script{behaviour::accept};
  fakeServer f{ex, script, nullptr};
  spawnTask(f.listener.get_executor(), acceptAll(f), "fake accept");
  // With an empty tunnel table each attempt ends before any handshake is sent, so hellos stays
  // empty. The waits go 10 ms, 20 ms, then stay at the 20 ms cap.
  clientState st{tunnelTable{}, f.address(), "", twoTunnels(), fastTimings(10ms, 20ms)};
  sessionOptions opt{"token", true};
  bool const ended = co_await loopUntil(st, opt, log, "session ended: ", 3);
  EXPECT_TRUE(ended);
  auto lines = linesWith(log, "session ended: ");
  test::require(lines.size() >= 3, "three attempts");
  EXPECT_EQ(lines[0], "session ended: no tunnels configured \u2014 reconnecting in 10ms");
  EXPECT_EQ(lines[2], "session ended: no tunnels configured \u2014 reconnecting in 20ms");
  EXPECT_TRUE(f.hellos.empty());
  f.closeAll();
}

TEST(connectionLoop, retriesWithoutTunnels) {
  test::logCapture log;
  test::runUnderDeadline(needsTunnels(log));
}

}  // namespace
}  // namespace vesk::client
