#include "server/admission.hpp"

#include "common/spawn.hpp"
#include "crypto/x509.hpp"
#include "support/run_under_deadline.hpp"
#include "mux/session.hpp"
#include "mux/transport.hpp"
#include "support/log_capture.hpp"
#include "support/test_wait.hpp"
#include "net/tls.hpp"
#include "protocol/stream_io.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>
#include <optional>
#include <regex>

namespace vesk {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto ioToken = asio::as_tuple(asio::use_awaitable);

mux::settings sessionSettings() {
  mux::settings s;
  s.keepAliveInterval = 100ms;  // an idle admitted client is kept by the keep-alive alone
  s.connectionWriteTimeout = 1s;
  return s;
}

// The server side: one server record with short time-outs and its log; lives outside the
// event loop so that tasks still running when the loop stops never outlive it.
struct edge {
  explicit edge(std::int64_t maxTunnels = 200, std::chrono::milliseconds handshake = 3s)
      : srv("example.com", "secret-token", maxTunnels, {"www", "tunnel", "admin"},
            std::filesystem::temp_directory_path() / "vesk-admission-test" / "reserved.json",
            serverTimings{handshake, sessionSettings()}) {
    srv.closeIdleStreams = [this] { ++idleClosings; };
  }
  test::logCapture log;
  server srv;
  int idleClosings = 0;
};

ssl::context serverTLS() {
  auto pems = crypto::makeSelfSignedCert("vesk-control", std::chrono::system_clock::now());
  auto pair = crypto::parseCertPair(pems->certPem, pems->keyPem);
  return std::move(*net::makeServerTLSContext(*pair));
}

asio::awaitable<void> acceptControl(server& srv, tcp::acceptor& listener, ssl::context* tls) {
  for (;;) {
    auto [ec, s] = co_await listener.async_accept(ioToken);
    if (ec) {
      co_return;
    }
    spawnTask(listener.get_executor(), handleClient(srv, std::move(s), tls), "control");
  }
}

// Listens on loopback port 0 and runs admission for every connection. The listener stays on
// the heap, where the accept task's reference can rely on it.
std::unique_ptr<tcp::acceptor> startEdge(asio::any_io_executor ex, server& srv,
                                         ssl::context* tls) {
  auto listener = std::make_unique<tcp::acceptor>(
      ex, tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
  spawnTask(ex, acceptControl(srv, *listener, tls), "control accept");
  return listener;
}

// The client end of a control connection: its session in the client role over TCP or TLS (the
// server's certificate accepted without a pin).
asio::awaitable<std::shared_ptr<mux::session>> dialSession(tcp::endpoint to, bool useTLS) {
  tcp::socket socket{co_await asio::this_coro::executor};
  co_await socket.async_connect(to, asio::use_awaitable);
  if (!useTLS) {
    co_return mux::session::create(mux::makeTransport(std::move(socket)), mux::role::client,
                                   sessionSettings());
  }
  static ssl::context ctx = net::makeClientTLSContext();
  ssl::stream<tcp::socket> tlsStream{std::move(socket), ctx};
  net::pinCheck anyCert{"", true};
  net::installPinCheck(tlsStream, anyCert);
  co_await tlsStream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
  co_return mux::session::create(mux::makeTransport(std::move(tlsStream)), mux::role::client,
                                 sessionSettings());
}

// Every byte up to and including the first line feed, or up to the end of the stream.
asio::awaitable<std::string> readReplyBytes(mux::stream& s) {
  s.setReadDeadline(std::chrono::steady_clock::now() + 3s);
  std::string got;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), ioToken);
    got.append(buf, n);
    if (ec || got.find('\n') != std::string::npos) {
      co_return got;
    }
  }
}

struct controlClient {
  std::shared_ptr<mux::session> sess;
  mux::stream control;
  std::string addr;    // as the server's log lines show it
  std::string reply;   // the raw reply bytes
};

asio::awaitable<controlClient> shakeHands(tcp::endpoint to, std::string const& token,
                                          std::vector<std::string> const& names,
                                          bool useTLS = false) {
  controlClient c;
  c.sess = co_await dialSession(to, useTLS);
  c.addr = c.sess->localAddress();
  auto [ec, control] = co_await c.sess->openStream();
  test::require(!ec, "open control stream");
  c.control = control;
  protocol::handshake hello{token, names};
  auto sent = co_await protocol::writeMessage(c.control, hello);
  test::require(bool(sent), "send handshake");
  c.reply = co_await readReplyBytes(c.control);
  co_return c;
}

asio::awaitable<bool> sessionEnds(mux::session& s, std::chrono::milliseconds limit = 2s) {
  std::function<bool()> closed = [&s] { return s.isClosed(); };
  co_return co_await test::eventually(closed, limit);
}

asio::awaitable<bool> registryEmpties(server& srv) {
  std::function<bool()> empty = [&srv] { return srv.reg.snapshot().empty(); };
  co_return co_await test::eventually(empty, 2s);
}

std::vector<std::string> manyNames(int n) {
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) {
    names.push_back("n" + std::to_string(i));
  }
  return names;
}

// Admission over TLS: the reply's bytes, the normalised names registered and logged, no deadline
// once admitted, and the release when the client goes.
asio::awaitable<void> admitsAndReleases(edge& e) {
  auto tls = serverTLS();
  auto listener = startEdge(co_await asio::this_coro::executor, e.srv, &tls);
  std::vector<std::string> const names{"  App ", "SHOP\t", "app"};
  auto c = co_await shakeHands(listener->local_endpoint(), "secret-token", names, true);
  EXPECT_EQ(c.reply,
            "{\"ok\":true,\"urls\":[\"https://app.example.com\",\"https://shop.example.com\","
            "\"https://app.example.com\"],\"domain\":\"example.com\"}\n");
  auto holder = e.srv.reg.get("app");
  test::require(holder != nullptr, "app registered");
  EXPECT_EQ(e.srv.reg.get("shop"), holder);
  EXPECT_EQ(holder->remoteAddr, c.addr);
  EXPECT_TRUE(std::regex_match(holder->id, std::regex{"[0-9a-f]{16}"})) << holder->id;
  EXPECT_EQ(e.log.count("client " + c.addr + " registered [app shop app]"), 1u);

  // Three handshake time-outs later the idle client is still there.
  co_await test::pause(3 * e.srv.timings.handshakeTimeout);
  EXPECT_FALSE(c.sess->isClosed());
  EXPECT_EQ(e.srv.reg.get("app"), holder);
  EXPECT_EQ(e.idleClosings, 0);

  c.sess->close();
  bool const released =
      co_await e.log.waitFor("client " + c.addr + " disconnected, released [app shop app]", 2s);
  EXPECT_TRUE(released);
  EXPECT_EQ(e.srv.reg.get("app"), nullptr);
  EXPECT_EQ(e.srv.reg.get("shop"), nullptr);
  EXPECT_EQ(e.idleClosings, 1);
}

TEST(admission, admitsOverTLSKeepsIdleClientAndReleasesOnDisconnect) {
  edge e{200, 300ms};
  test::runUnderDeadline(admitsAndReleases(e));
}

struct refusalCase {
  std::string name;
  std::string token;
  std::vector<std::string> subdomains;
  std::string wantError;  // as it appears inside the JSON reply
  std::string wantLog;
};

std::vector<refusalCase> refusalCases() {
  return {
      {"wrong token", "secret-tokeN", {"a"}, "invalid token", "invalid token"},
      {"shorter token", "secret", {"a"}, "invalid token", "invalid token"},
      {"longer token", "secret-token-2", {"a"}, "invalid token", "invalid token"},
      {"empty token", "", {"a"}, "invalid token", "invalid token"},
      {"no names", "secret-token", {}, "no tunnels requested", "no tunnels requested"},
      {"51 names", "secret-token", manyNames(51), "too many subdomains requested (max 50)",
       "too many subdomains requested (max 50)"},
      {"label rule", "secret-token", {"ok", " Bad_Name "}, R"(invalid subdomain \"bad_name\")",
       R"(invalid subdomain "bad_name")"},
      {"hyphen first", "secret-token", {"-x"}, R"(invalid subdomain \"-x\")",
       R"(invalid subdomain "-x")"},
      {"blank", "secret-token", {"   "}, R"(invalid subdomain \"\")", R"(invalid subdomain "")"},
      {"dotted", "secret-token", {"a.b"}, R"(invalid subdomain \"a.b\")",
       R"(invalid subdomain "a.b")"},
      {"first failure decides", "secret-token", {"fine", "x_y", "www"},
       R"(invalid subdomain \"x_y\")", R"(invalid subdomain "x_y")"},
      {"reserved", "secret-token", {" WWW "}, R"(subdomain \"www\" is reserved)",
       R"(subdomain "www" is reserved)"},
      {"dashboard name", "secret-token", {"admin"}, R"(subdomain \"admin\" is reserved)",
       R"(subdomain "admin" is reserved)"},
      {"reserved while held", "secret-token", {"later"}, R"(subdomain \"later\" is reserved)",
       R"(subdomain "later" is reserved)"},
      {"in use", "secret-token", {"fresh", "Taken"},
       R"(subdomain \"taken\" is already in use by another client)",
       R"(subdomain "taken" is already in use by another client)"},
  };
}

// Every refusal: the reply, one log line, the connection closed, nothing registered.
asio::awaitable<void> refusesEach(edge& e) {
  auto listener = startEdge(co_await asio::this_coro::executor, e.srv, nullptr);
  std::vector<std::string> const held{"taken", "later"};
  auto holder = co_await shakeHands(listener->local_endpoint(), "secret-token", held);
  test::require(e.srv.reg.get("taken") != nullptr, "holder registered");
  (void)e.srv.reserved.add("later");  // reserved from the dashboard after it was taken

  for (auto const& c : refusalCases()) {
    SCOPED_TRACE(c.name);
    auto got = co_await shakeHands(listener->local_endpoint(), c.token, c.subdomains);
    EXPECT_EQ(got.reply, "{\"ok\":false,\"error\":\"" + c.wantError + "\"}\n");
    std::string const line = "client " + got.addr + " rejected: " + c.wantLog;
    bool const logged = co_await e.log.waitFor(line, 2s);
    EXPECT_TRUE(logged);
    bool const closed = co_await sessionEnds(*got.sess);
    EXPECT_TRUE(closed);
    EXPECT_EQ(e.srv.reg.snapshot().size(), 1u);
    EXPECT_EQ(e.srv.reg.get("fresh"), nullptr);
    EXPECT_EQ(e.srv.reg.get("ok"), nullptr);
    EXPECT_EQ(e.srv.reg.get("fine"), nullptr);
  }
  EXPECT_EQ(e.log.count("registered"), 1u);
  EXPECT_EQ(e.idleClosings, 0);  // a refused client releases nothing
  holder.sess->close();
  bool const empty = co_await registryEmpties(e.srv);
  EXPECT_TRUE(empty);
}

TEST(admission, refusesWithTheReasonAndClosesTheConnection) {
  edge e;
  test::runUnderDeadline(refusesEach(e));
}

asio::awaitable<void> fiftyNames(edge& e) {
  auto listener = startEdge(co_await asio::this_coro::executor, e.srv, nullptr);
  auto names = manyNames(50);
  auto c = co_await shakeHands(listener->local_endpoint(), "secret-token", names);
  EXPECT_EQ(c.reply.rfind("{\"ok\":true,", 0), 0u) << c.reply;
  EXPECT_NE(c.reply.find("\"https://n49.example.com\"],\"domain\""), std::string::npos);
  EXPECT_NE(e.srv.reg.get("n49"), nullptr);
  c.sess->close();
  bool const empty = co_await registryEmpties(e.srv);
  EXPECT_TRUE(empty);
}

TEST(admission, admitsFiftyNames) {
  edge e;
  test::runUnderDeadline(fiftyNames(e));
}

asio::awaitable<void> refusesAtCapacity(edge& e, int admittedFirst) {
  auto listener = startEdge(co_await asio::this_coro::executor, e.srv, nullptr);
  std::vector<controlClient> admitted;
  for (int i = 0; i < admittedFirst; ++i) {
    std::vector<std::string> const names{"c" + std::to_string(i)};
    admitted.push_back(co_await shakeHands(listener->local_endpoint(), "secret-token", names));
  }
  std::vector<std::string> const names{"late"};
  auto c = co_await shakeHands(listener->local_endpoint(), "secret-token", names);
  std::string const want =
      "server is at capacity (" + std::to_string(admittedFirst) + " tunnels)";
  EXPECT_EQ(c.reply, "{\"ok\":false,\"error\":\"" + want + "\"}\n");
  bool const logged = co_await e.log.waitFor("client " + c.addr + " rejected: " + want, 2s);
  EXPECT_TRUE(logged);
  EXPECT_EQ(e.srv.reg.get("late"), nullptr);
  for (auto& a : admitted) {
    a.sess->close();
  }
  bool const empty = co_await registryEmpties(e.srv);
  EXPECT_TRUE(empty);
}

TEST(admission, refusesWhenFull) {
  for (int max : {0, 1}) {
    SCOPED_TRACE(max);
    edge e{max};
    test::runUnderDeadline(refusesAtCapacity(e, max));
  }
}

// A name whose holder's session has closed is taken over before the holder's release runs; that
// release then frees only what the holder still owns.
asio::awaitable<void> takesOver(edge& e) {
  auto listener = startEdge(co_await asio::this_coro::executor, e.srv, nullptr);
  std::vector<std::string> const oldNames{"app", "other"};
  auto a = co_await shakeHands(listener->local_endpoint(), "secret-token", oldNames);
  auto oldRecord = e.srv.reg.get("app");
  test::require(oldRecord != nullptr, "old client registered");

  std::vector<std::string> const newNames{"app"};
  auto live = co_await shakeHands(listener->local_endpoint(), "secret-token", newNames);
  EXPECT_NE(live.reply.find("already in use"), std::string::npos) << live.reply;

  oldRecord->closedProbe = [] { return true; };  // its session ended; the release is pending
  auto b = co_await shakeHands(listener->local_endpoint(), "secret-token", newNames);
  EXPECT_EQ(b.reply.rfind("{\"ok\":true,", 0), 0u) << b.reply;
  auto newRecord = e.srv.reg.get("app");
  EXPECT_NE(newRecord, oldRecord);

  a.sess->close();
  bool const released =
      co_await e.log.waitFor("client " + a.addr + " disconnected, released [app other]", 2s);
  EXPECT_TRUE(released);
  EXPECT_EQ(e.srv.reg.get("app"), newRecord);
  EXPECT_EQ(e.srv.reg.get("other"), nullptr);
  EXPECT_FALSE(b.sess->isClosed());

  // A genuine disconnect frees the name for the next client as well.
  b.sess->close();
  std::string const freedLine = "client " + b.addr + " disconnected, released [app]";
  bool const freed = co_await e.log.waitFor(freedLine, 2s);
  EXPECT_TRUE(freed);
  auto c = co_await shakeHands(listener->local_endpoint(), "secret-token", newNames);
  EXPECT_EQ(c.reply.rfind("{\"ok\":true,", 0), 0u) << c.reply;
  c.sess->close();
  bool const empty = co_await registryEmpties(e.srv);
  EXPECT_TRUE(empty);
}

TEST(admission, takesOverNamesOfAClosedSession) {
  edge e;
  test::runUnderDeadline(takesOver(e));
}

// Waits for the peer to end the connection, whatever it sends first (a session started by the
// server pings); false when that does not happen within `limit`.
asio::awaitable<bool> socketEnds(tcp::socket& s, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer{s.get_executor(), limit};
  char buf[256];
  for (;;) {
    auto outcome = co_await (s.async_read_some(asio::buffer(buf), ioToken) ||
                             timer.async_wait(ioToken));
    if (outcome.index() == 1) {
      co_return false;
    }
    auto [ec, n] = std::get<0>(outcome);
    if (ec) {
      co_return true;
    }
  }
}

enum class stall { silentTCP, sessionWithoutStream, unfinishedHandshake };

struct stallCase {
  std::string name;
  bool serverTLS;
  stall how;
  std::string wantLog;
};

// Starts a connection that stalls in the given way; returns what the test keeps open.
struct stalled {
  std::optional<tcp::socket> raw;
  std::shared_ptr<mux::session> sess;
  std::string addr;
};

asio::awaitable<stalled> stallAt(tcp::endpoint to, stallCase const& c) {
  stalled out;
  if (c.how == stall::silentTCP) {
    out.raw.emplace(co_await asio::this_coro::executor);
    co_await out.raw->async_connect(to, asio::use_awaitable);
    auto ep = out.raw->local_endpoint();
    out.addr = ep.address().to_string() + ":" + std::to_string(ep.port());
    co_return out;
  }
  out.sess = co_await dialSession(to, c.serverTLS);
  out.addr = out.sess->localAddress();
  if (c.how == stall::unfinishedHandshake) {
    auto [ec, control] = co_await out.sess->openStream();
    test::require(!ec, "open control stream");
    std::string const part = R"({"token":"secret-token","subdom)";
    co_await asio::async_write(control, asio::buffer(part), ioToken);
  }
  co_return out;
}

asio::awaitable<void> dropsStalled(edge& e, stallCase c) {
  std::optional<ssl::context> tls;
  if (c.serverTLS) {
    tls.emplace(serverTLS());
  }
  auto listener = startEdge(co_await asio::this_coro::executor, e.srv, tls ? &*tls : nullptr);
  auto const start = std::chrono::steady_clock::now();
  auto s = co_await stallAt(listener->local_endpoint(), c);
  bool const logged = co_await e.log.waitFor("client " + s.addr + ": " + c.wantLog, 3s);
  auto const took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(logged);
  EXPECT_GE(took, 290ms);
  bool closed = false;
  if (s.raw) {
    closed = co_await socketEnds(*s.raw, 2s);
  } else {
    closed = co_await sessionEnds(*s.sess);
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(e.log.count("client "), 1u);  // no reply, no registration, nothing else
}

TEST(admission, dropsAConnectionThatStallsAfterTheHandshakeTimeout) {
  std::vector<stallCase> const cases{
      {"TCP that sends nothing", false, stall::silentTCP, "no control stream: "},
      {"TLS port, TLS never started", true, stall::silentTCP, "no control stream: "},
      {"session without a stream", false, stall::sessionWithoutStream, "no control stream: "},
      {"session over TLS without a stream", true, stall::sessionWithoutStream,
       "no control stream: "},
      {"unfinished handshake", false, stall::unfinishedHandshake, "bad handshake: "},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    edge e{200, 300ms};
    test::runUnderDeadline(dropsStalled(e, c));
  }
}

// A handshake that cannot be read is dropped at once, long before the time-out, unanswered.
asio::awaitable<void> neverAnswersUnreadable(edge& e, std::string bytes) {
  auto listener = startEdge(co_await asio::this_coro::executor, e.srv, nullptr);
  auto sess = co_await dialSession(listener->local_endpoint(), false);
  auto addr = sess->localAddress();
  auto [ec, control] = co_await sess->openStream();
  test::require(!ec, "open control stream");
  auto const start = std::chrono::steady_clock::now();
  co_await asio::async_write(control, asio::buffer(bytes), ioToken);
  bool const logged = co_await e.log.waitFor("client " + addr + ": bad handshake: ", 2s);
  EXPECT_TRUE(logged);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  auto reply = co_await readReplyBytes(control);
  EXPECT_EQ(reply, "");
  bool const closed = co_await sessionEnds(*sess);
  EXPECT_TRUE(closed);
  EXPECT_EQ(e.log.count("rejected"), 0u);
}

TEST(admission, neverAnswersAnUnreadableHandshake) {
  std::string const longName(70000, 'a');
  std::vector<std::pair<std::string, std::string>> const cases{
      {"over 65536 bytes",
       R"({"token":"secret-token","subdomains":[")" + longName + "\"]}\n"},
      {"not an object", "\"secret-token\"\n"},
      {"member of the wrong type", R"({"token":5,"subdomains":["a"]})" "\n"},
      {"malformed", "{\"token\":}\n"},
  };
  for (auto const& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    edge e{200, 10s};
    test::runUnderDeadline(neverAnswersUnreadable(e, bytes));
  }
}

// A TLS port that gets something other than TLS drops the connection at once.
asio::awaitable<void> dropsPlainTextOnTLSPort(edge& e) {
  auto tls = serverTLS();
  auto listener = startEdge(co_await asio::this_coro::executor, e.srv, &tls);
  tcp::socket raw{co_await asio::this_coro::executor};
  co_await raw.async_connect(listener->local_endpoint(), asio::use_awaitable);
  auto const ep = raw.local_endpoint();
  std::string const addr = ep.address().to_string() + ":" + std::to_string(ep.port());
  std::string const hello = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  co_await asio::async_write(raw, asio::buffer(hello), ioToken);
  bool const logged = co_await e.log.waitFor("client " + addr + ": no control stream: ", 2s);
  EXPECT_TRUE(logged);
  bool const closed = co_await socketEnds(raw, 2s);
  EXPECT_TRUE(closed);
}

TEST(admission, dropsPlainTextOnTheTLSPortAtOnce) {
  edge e{200, 10s};
  test::runUnderDeadline(dropsPlainTextOnTLSPort(e));
}

// Keeps writing on the stream until that fails, so that bytes are still arriving when the
// server closes the connection.
asio::awaitable<void> keepWriting(mux::stream s) {
  std::string const junk(16384, 'j');
  for (;;) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(junk), ioToken);
    if (ec) {
      co_return;
    }
  }
}

asio::awaitable<void> refusalReachesLateReader(edge& e, bool useTLS) {
  std::optional<ssl::context> tls;
  if (useTLS) {
    tls.emplace(serverTLS());
  }
  auto listener = startEdge(co_await asio::this_coro::executor, e.srv, tls ? &*tls : nullptr);
  auto sess = co_await dialSession(listener->local_endpoint(), useTLS);
  auto addr = sess->localAddress();
  auto [ec, control] = co_await sess->openStream();
  test::require(!ec, "open control stream");
  protocol::handshake hello{"wrong", {"app"}};
  auto sent = co_await protocol::writeMessage(control, hello);
  test::require(bool(sent), "send handshake");
  auto [sec, extra] = co_await sess->openStream();
  test::require(!sec, "open a second stream");
  spawnTask(sess->get_executor(), keepWriting(extra), "junk writer");
  bool const logged = co_await e.log.waitFor("client " + addr + " rejected: invalid token", 2s);
  EXPECT_TRUE(logged);
  bool const closed = co_await sessionEnds(*sess);
  EXPECT_TRUE(closed);
  // Only now does the client read: the reply was handed over before the connection closed.
  auto reply = co_await readReplyBytes(control);
  EXPECT_EQ(reply, "{\"ok\":false,\"error\":\"invalid token\"}\n");
}

TEST(admission, refusalReachesAClientThatReadsLate) {
  for (bool useTLS : {false, true}) {
    SCOPED_TRACE(useTLS ? "TLS" : "TCP");
    edge e;
    test::runUnderDeadline(refusalReachesLateReader(e, useTLS));
  }
}

}  // namespace
}  // namespace vesk
