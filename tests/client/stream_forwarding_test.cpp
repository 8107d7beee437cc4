/*
 * Tests stream forwarding on the client. A server-role mux session and a client-role session run
 * over a loopback TCP connection, and the client end passes every accepted stream to handleStream
 * with a clientState. Each stream starts with a tunnel name line; the client dials that tunnel's
 * target and joins the two directions. Every helper that waits races its operation against a
 * timer, so a hang ends as a failed check instead of blocking the test.
 */
#include "client/stream_forwarding.hpp"

#include "common/spawn.hpp"
#include "support/run_under_deadline.hpp"
#include "support/log_capture.hpp"
#include "support/test_wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace vesk::client {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
// as_tuple returns errors as values instead of throwing, so helpers can tell end of stream, other
// errors and timer expiry apart.
constexpr auto ioToken = asio::as_tuple(asio::use_awaitable);

mux::settings sessionSettings() {
  mux::settings s;
  s.enableKeepAlive = false;
  s.connectionWriteTimeout = 1s;
  return s;
}

// The client's accept loop in small: every stream the server opens is forwarded.
asio::awaitable<void> forwardStreams(std::shared_ptr<mux::session> client, clientState& st) {
  for (;;) {
    auto [ec, s] = co_await client->acceptStream();
    if (ec) {
      co_return;
    }
    spawnTask(client->get_executor(), handleStream(std::move(s), st), "stream");
  }
}

// A server-role session and a client-role session over a loopback TCP connection, the client
// end forwarding with `st`.
asio::awaitable<std::shared_ptr<mux::session>> connectTunnel(clientState& st) {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system choose a free port. The connecting socket becomes the server-role
  // transport, and the accepted one becomes the client-role transport.
  tcp::acceptor a{ex, {asio::ip::make_address("127.0.0.1"), 0}};
  tcp::socket near{ex};
  co_await near.async_connect(a.local_endpoint(), asio::use_awaitable);
  auto far = co_await a.async_accept(asio::use_awaitable);
  auto server = mux::session::create(mux::makeTransport(std::move(near)), mux::role::server,
                                     sessionSettings());
  auto client = mux::session::create(mux::makeTransport(std::move(far)), mux::role::client,
                                     sessionSettings());
  // The forwarding loop runs in its own task until accepting on the client session fails.
  spawnTask(ex, forwardStreams(client, st), "client streams");
  co_return server;
}

// The local application: its listener and the connections the client made to it.
struct localApp {
  explicit localApp(asio::any_io_executor ex)
      : listener(ex, {asio::ip::make_address("127.0.0.1"), 0}) {}
  std::string target() const {
    return "127.0.0.1:" + std::to_string(listener.local_endpoint().port());
  }
  tcp::acceptor listener;
};

asio::awaitable<std::optional<tcp::socket>> nextConnection(localApp& app,
                                                           std::chrono::milliseconds limit = 2s) {
  asio::steady_timer timer{app.listener.get_executor(), limit};
  // The || operator completes with whichever finishes first and cancels the other. Index 1 means
  // the timer won, and no connection arrived within the limit.
  auto outcome = co_await (app.listener.async_accept(ioToken) || timer.async_wait(ioToken));
  if (outcome.index() == 1) {
    co_return std::nullopt;
  }
  auto [ec, s] = std::move(std::get<0>(outcome));
  if (ec) {
    co_return std::nullopt;
  }
  co_return std::move(s);
}

// Reads until the end of the stream: the bytes, and whether the end came (in time).
template <class Stream>
asio::awaitable<std::pair<std::string, bool>> readToEnd(Stream& s,
                                                        std::chrono::milliseconds limit = 2s) {
  // One timer covers the whole read, not each chunk. Bytes that arrive together with an error are
  // kept, and only eof counts as a proper end.
  asio::steady_timer timer{s.get_executor(), limit};
  std::string got;
  char buf[4096];
  for (;;) {
    auto outcome = co_await (s.async_read_some(asio::buffer(buf), ioToken) ||
                             timer.async_wait(ioToken));
    if (outcome.index() == 1) {
      co_return std::pair{got, false};
    }
    auto [ec, n] = std::get<0>(outcome);
    got.append(buf, n);
    if (ec) {
      co_return std::pair{got, ec == asio::error::eof};
    }
  }
}

template <class Stream>
asio::awaitable<std::string> readExactly(Stream& s, std::size_t n) {
  std::string got(n, '\0');
  // Stops early on error. Resizing to the count read makes a short read show up as a mismatch in
  // the comparison.
  auto [ec, read] = co_await asio::async_read(s, asio::buffer(got), ioToken);
  got.resize(read);
  co_return got;
}

asio::awaitable<mux::stream> openWith(mux::session& server, std::string const& bytes) {
  auto [ec, s] = co_await server.openStream();
  test::require(!ec, "open a stream");
  co_await asio::async_write(s, asio::buffer(bytes), ioToken);
  co_return s;
}

// Bytes pass both ways unchanged; the local side's end closes the stream (FIN) while the
// server's bytes still reach the local side until the server ends too.
asio::awaitable<void> joinsBothWays(clientState& st, test::logCapture& log) {
  localApp app{co_await asio::this_coro::executor};
  st.tunnels.put("app", app.target());
  auto server = co_await connectTunnel(st);
  std::string const request = "GET / HTTP/1.1\r\nHost: app.example.com\r\n\r\n";
  // The name line "app\n" goes first. The local side must receive only the request that follows
  // it.
  auto s = co_await openWith(*server, "app\n" + request);
  auto local = co_await nextConnection(app);
  test::require(local.has_value(), "the client connected to the target");
  auto got = co_await readExactly(*local, request.size());
  EXPECT_EQ(got, request);
  // Built with an explicit length so the embedded NUL, CR LF and 0xff byte are all kept and must
  // arrive unchanged.
  std::string const binary("\0\r\n\xff answer", 11);
  co_await asio::async_write(*local, asio::buffer(binary), ioToken);
  // A half-close from the local side: the stream must end towards the server, yet bytes written
  // later by the server must still reach the local side.
  local->shutdown(tcp::socket::shutdown_send);
  auto [answer, ended] = co_await readToEnd(s);
  EXPECT_EQ(answer, binary);
  EXPECT_TRUE(ended);  // the stream was closed towards the server

  co_await asio::async_write(s, asio::buffer("more", 4), ioToken);
  auto more = co_await readExactly(*local, 4);
  EXPECT_EQ(more, "more");
  // Closing the server's end must then end the local connection, with no further bytes.
  s.close();
  auto [rest, localEnded] = co_await readToEnd(*local);
  EXPECT_EQ(rest, "");
  EXPECT_TRUE(localEnded);
  EXPECT_TRUE(log.lines().empty());
  server->close();
}

TEST(streamForwarding, joinsTheStreamToItsTargetBothWays) {
  test::logCapture log;
  clientState st{{}, "server:7000", "", {}};
  test::runUnderDeadline(joinsBothWays(st, log));
}

// When the server ends its side, the local connection is closed whole, and that in turn ends
// the stream from the client's side.
asio::awaitable<void> serverEndClosesLocal(clientState& st) {
  localApp app{co_await asio::this_coro::executor};
  st.tunnels.put("app", app.target());
  st.tunnels.put("byname", "localhost:" + std::to_string(app.listener.local_endpoint().port()));
  auto server = co_await connectTunnel(st);
  for (std::string name : {"app", "byname"}) {
    SCOPED_TRACE(name);
    auto s = co_await openWith(*server, name + "\nping");
    s.close();
    auto local = co_await nextConnection(app);
    test::require(local.has_value(), "the client connected to the target");
    auto [got, localEnded] = co_await readToEnd(*local);
    EXPECT_EQ(got, "ping");
    EXPECT_TRUE(localEnded);
    auto [back, streamEnded] = co_await readToEnd(s);
    EXPECT_EQ(back, "");
    EXPECT_TRUE(streamEnded);
  }
  server->close();
}

TEST(streamForwarding, serverEndClosesTheLocalConnection) {
  clientState st{{}, "server:7000", "", {}};
  test::runUnderDeadline(serverEndClosesLocal(st));
}

struct refusedCase {
  std::string name;
  std::string bytes;   // what the server writes
  bool finish;         // whether the server then closes its side
};

// Streams the client cannot serve: closed without a byte, nothing dialled, nothing logged.
asio::awaitable<void> closesQuietly(clientState& st, test::logCapture& log) {
  localApp app{co_await asio::this_coro::executor};
  st.tunnels.put("app", app.target());
  auto server = co_await connectTunnel(st);
  std::vector<refusedCase> const cases{
      {"other letter case", "App\nGET", false},
      {"carriage return", "app\r\nGET", false},
      {"unknown name", "ghost\nGET", false},
      {"empty name", "\nGET", false},
      {"no line feed before the end", "app", true},
      {"line too long", std::string(5000, 'a'), false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = co_await openWith(*server, c.bytes);
    if (c.finish) {
      s.close();
    }
    auto [got, ended] = co_await readToEnd(s);
    EXPECT_EQ(got, "");
    EXPECT_TRUE(ended);
  }
  // After all the cases, no connection may reach the target within 100ms.
  auto dialled = co_await nextConnection(app, 100ms);
  EXPECT_FALSE(dialled.has_value());
  EXPECT_TRUE(log.lines().empty());
  server->close();
}

TEST(streamForwarding, closesStreamsItCannotServeWithoutALogLine) {
  test::logCapture log;
  clientState st{{}, "server:7000", "", {}};
  test::runUnderDeadline(closesQuietly(st, log));
}

asio::awaitable<void> logsRefusedTarget(clientState& st, test::logCapture& log,
                                        std::string deadTarget) {
  auto server = co_await connectTunnel(st);
  auto s = co_await openWith(*server, "dead\nGET / HTTP/1.1\r\n\r\n");
  auto [got, ended] = co_await readToEnd(s);
  EXPECT_EQ(got, "");
  EXPECT_TRUE(ended);
  // A refused dial gives exactly one line, in the form "<name>: dial <target>: <error>".
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"dead: dial " + deadTarget + ": Connection refused"}));
  server->close();
}

TEST(streamForwarding, logsOnceWhenTheTargetRefuses) {
  test::logCapture log;
  std::string dead;
  {
    // The acceptor takes a free port and closes at the end of this block, so dialling that port is
    // expected to be refused.
    asio::io_context io;
    tcp::acceptor a{io, {asio::ip::make_address("127.0.0.1"), 0}};
    dead = "127.0.0.1:" + std::to_string(a.local_endpoint().port());
  }
  clientState st{{{"dead", dead}}, "server:7000", "", {}};
  test::runUnderDeadline(logsRefusedTarget(st, log, dead));
}

}  // namespace
}  // namespace vesk::client
