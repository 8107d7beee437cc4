// Live tunnel changes on the client, against a scripted server-role session over a socket pair:
// adds and removals with their control exchange, and pushed renames.

#include "client/live_changes.hpp"

#include "client/stream_forwarding.hpp"
#include "support/raw_peer.hpp"
#include "support/log_capture.hpp"
#include "support/run_under_deadline.hpp"
#include "protocol/stream_io.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>


#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace vesk::client {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;
using strings = std::vector<std::string>;
using test::require;

// Makes a unique directory under /tmp: mkdtemp replaces the XXXXXX in the buffer in place. The
// destructor removes the directory and everything in it.
struct tempDir {
  std::filesystem::path path;
  tempDir() {
    char tmpl[] = "/tmp/vesk-live-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~tempDir() { std::filesystem::remove_all(path); }
};

// Returns the whole file as a string. A file that was never written reads back as an empty string,
// which is how a case checks that nothing was saved.
std::string fileText(std::filesystem::path const& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A client connected to a scripted server; the state file lives in a fresh directory.
struct connected {
  // Declared before st so that it is built first and its path is ready when st's constructor runs.
  // It is also destroyed after st.
  tempDir dir;
  clientState st;
  test::sessionPair pair;

  // setSession hands the client-role end to the state. Without it, addTunnel fails at once with
  // the not-connected refusal.
  explicit connected(asio::any_io_executor ex)
      : st(tunnelTable{{"app", "127.0.0.1:3000"}}, "server.test:7000",
           (dir.path / "state.json").string(), tunnelTable{{"app", "127.0.0.1:3000"}}),
        pair(test::connectedSessions(ex)) {
    st.setSession(pair.client, "example.com");
  }
  // Closing both ends releases any task still waiting on these sessions, such as a scripted server
  // that never answers.
  ~connected() {
    pair.client->close();
    pair.server->close();
  }
  std::string saved() const { return fileText(dir.path / "state.json"); }
};

// The server's side of one control exchange: reads the request, answers `reply` (or nothing).
awaitable<protocol::ctlRequest> scriptedServer(std::shared_ptr<mux::session> sess,
                                               std::optional<protocol::ctlReply> reply) {
  // The client opens the control stream, so the scripted server accepts it rather than opening
  // one.
  auto [ec, s] = co_await sess->acceptStream();
  require(!ec, ec.message());
  protocol::ctlRequest req;
  auto got = co_await protocol::readCtl(s, req);
  require(bool(got), "request unreadable");
  if (reply) {
    auto sent = co_await protocol::writeMessage(s, *reply);
    require(bool(sent), "reply not written");
    s.close();
  } else {
    co_await protocol::readLine(s);  // holds the stream open until the client gives up
  }
  co_return req;
}

// The request the server saw is shared with the task: a server that never answers may finish
// only after the case that started it has ended.
std::shared_ptr<protocol::ctlRequest> startServer(asio::any_io_executor ex,
                                                  std::shared_ptr<mux::session> sess,
                                                  std::optional<protocol::ctlReply> reply) {
  // The cases read the request only after the client's call has returned, because that is when the
  // scripted exchange is complete.
  auto seen = std::make_shared<protocol::ctlRequest>();
  asio::co_spawn(ex, scriptedServer(std::move(sess), std::move(reply)),
                 [seen](std::exception_ptr e, protocol::ctlRequest r) {
                   // An exception escaping the scripted server is reported as a test failure
                   // instead of being dropped.
                   EXPECT_FALSE(e);
                   *seen = std::move(r);
                 });
  return seen;
}

protocol::ctlReply okReply() {
  protocol::ctlReply r;
  r.ok = true;
  return r;
}

// Leaves ok untouched and sets only the text. The remove cases pass an empty text to check that a
// refusal with no message still counts as a refusal.
protocol::ctlReply refusedReply(std::string text) {
  protocol::ctlReply r;
  r.error = std::move(text);
  return r;
}

// Three exchanges, each with a fresh client and server: one accepted, one refused by the server,
// and one left unanswered until the client's deadline.
awaitable<void> addCases() {
  auto ex = co_await asio::this_coro::executor;
  {
    connected c{ex};
    auto const seenBy = startServer(ex, c.pair.server, okReply());
    auto const& seen = *seenBy;
    test::logCapture log;
    auto added = co_await addTunnel(c.st, "  App2 ", " 8080 ");
    // The log text is taken straight after the call, so it holds only what addTunnel wrote.
    auto const logged = log.text();
    require(bool(added), added ? "" : added.error().text);
    EXPECT_EQ(seen.op, "add");
    EXPECT_EQ(seen.subdomains, strings{"app2"});
    EXPECT_EQ(c.st.tunnels.get("app2"), "127.0.0.1:8080");
    EXPECT_NE(logged.find("tunnel added: app2 -> 127.0.0.1:8080\n"), std::string::npos);
    EXPECT_NE(c.saved().find("\"app2\": \"127.0.0.1:8080\""), std::string::npos);
  }
  {
    connected c{ex};
    // The bracketed IPv6 target "[::1]:8080" passes the local checks and reaches the server. The
    // server's refusal text comes back to the caller word for word.
    auto const seenBy = startServer(ex, c.pair.server, refusedReply("subdomain \"www\" is reserved"));
    auto const& seen = *seenBy;
    auto added = co_await addTunnel(c.st, "www", "[::1]:8080");
    require(!added, "refusal expected");
    EXPECT_EQ(added.error().text, "subdomain \"www\" is reserved");
    EXPECT_EQ(c.st.tunnels.names(), strings{"app"});
    EXPECT_EQ(seen.subdomains, strings{"www"});
  }
  {
    connected c{ex};
    startServer(ex, c.pair.server, std::nullopt);  // reads the request, never answers
    // The fourth argument bounds the exchange to 200ms. On expiry the add fails with the deadline
    // text and leaves the set unchanged.
    auto added = co_await addTunnel(c.st, "slow", "9000", 200ms);
    require(!added, "time-out expected");
    EXPECT_EQ(added.error().text, "i/o deadline reached");
    EXPECT_EQ(c.st.tunnels.names(), strings{"app"});
  }
}

TEST(addTunnel, asksTheServerAndKeepsTheSetInLine) { test::runUnderDeadline(addCases()); }

// Every case here fails before any stream is opened, which the stream count of zero on the server
// confirms at the end.
awaitable<void> localRefusals() {
  auto ex = co_await asio::this_coro::executor;
  connected c{ex};
  struct refusalCase {
    std::string name;
    std::string target;
    std::string error;
  };
  // An underscore in a name is rejected, with the name trimmed and lower-cased in the message. A
  // bare "::1" is not a host:port. "APP" collides with the existing "app" regardless of case.
  std::vector<refusalCase> const cases = {
      {" Bad_Name", "3000", "invalid subdomain \"bad_name\" (use a-z, 0-9 and -)"},
      {"v6", "::1", "invalid target \"::1\": want host:port or a bare port"},
      {"APP", "3001", "this client already serves \"app\""},
  };
  for (auto const& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto added = co_await addTunnel(c.st, tc.name, tc.target);
    require(!added, "refusal expected");
    EXPECT_EQ(added.error().text, tc.error);
  }
  auto removed = co_await removeTunnel(c.st, "zzz");
  require(!removed, "refusal expected");
  EXPECT_EQ(removed.error().text, "no tunnel named \"zzz\"");
  // Once the client end is closed, the next add must refuse with the not-connected text rather
  // than try to reach the server.
  c.pair.client->close();
  auto offline = co_await addTunnel(c.st, "new", "3000");
  require(!offline, "refusal expected");
  EXPECT_EQ(offline.error().text, "not connected to the tunnel server");
  EXPECT_EQ(c.st.tunnels.all(), (tunnelTable{{"app", "127.0.0.1:3000"}}));
  EXPECT_EQ(c.pair.server->streamCount(), 0u);  // nothing reached the server
}

TEST(addTunnel, refusalsDecidedLocallyNeverReachTheServer) {
  test::runUnderDeadline(localRefusals());
}

// A refusal with an empty text keeps the tunnel. An accepted removal given as " APP " removes
// "app".
awaitable<void> removeCases() {
  auto ex = co_await asio::this_coro::executor;
  {
    connected c{ex};
    auto const seenBy = startServer(ex, c.pair.server, refusedReply(""));
    auto const& seen = *seenBy;
    auto removed = co_await removeTunnel(c.st, "app");
    require(!removed, "refusal expected");
    EXPECT_EQ(removed.error().text, "");
    EXPECT_EQ(c.st.tunnels.names(), strings{"app"});
    EXPECT_EQ(seen.op, "remove");
  }
  {
    connected c{ex};
    auto const seenBy = startServer(ex, c.pair.server, okReply());
    auto const& seen = *seenBy;
    test::logCapture log;
    auto removed = co_await removeTunnel(c.st, " APP ");
    auto const logged = log.text();
    require(bool(removed), removed ? "" : removed.error().text);
    EXPECT_EQ(seen.op, "remove");
    EXPECT_EQ(seen.subdomains, strings{"app"});
    EXPECT_TRUE(c.st.tunnels.names().empty());
    EXPECT_NE(logged.find("tunnel removed: app\n"), std::string::npos);
    // Removing the last tunnel saves the live set as an empty object.
    EXPECT_NE(c.saved().find("\"live\": {}"), std::string::npos);
  }
}

TEST(removeTunnel, removesOnlyWhatTheServerConfirmed) { test::runUnderDeadline(removeCases()); }

// The server's side of a push: marker and request on a new stream, then the client's answer.
awaitable<std::optional<protocol::pushReply>> push(mux::session& server,
                                                   protocol::pushRequest req) {
  auto [ec, s] = co_await server.openStream();
  require(!ec, ec.message());
  auto marked = co_await protocol::writePushMarker(s);
  require(bool(marked), "marker not written");
  auto sent = co_await protocol::writeMessage(s, req);
  require(bool(sent), "request not written");
  protocol::pushReply reply;
  auto got = co_await protocol::readCtl(s, reply);
  s.close();
  if (!got) {
    co_return std::nullopt;
  }
  co_return reply;
}

// The client's accept loop, as the connection loop runs it.
awaitable<void> acceptAll(std::shared_ptr<mux::session> sess, clientState& st) {
  for (;;) {
    auto [ec, s] = co_await sess->acceptStream();
    if (ec) {
      co_return;
    }
    asio::co_spawn(sess->get_executor(), handleStream(std::move(s), st), asio::detached);
  }
}

// All cases run in order against one state. The final rename therefore acts on the original "app",
// which the three refusals before it left in place.
awaitable<void> pushCases() {
  auto ex = co_await asio::this_coro::executor;
  connected c{ex};
  // Added so that renaming "app" to "other" collides with a tunnel this client already serves.
  c.st.tunnels.put("other", "127.0.0.1:4000");
  asio::co_spawn(ex, acceptAll(c.pair.client, c.st), asio::detached);
  struct pushCase {
    protocol::pushRequest req;
    std::string error;  // empty: ok
  };
  std::vector<pushCase> const cases = {
      {{"rename", "nothere", "x"}, "no tunnel named \"nothere\""},
      {{"rename", "app", "other"}, "this client already serves \"other\""},
      {{"swap", "app", "x"}, "unknown op swap"},
      {{"rename", "app", "renamed"}, ""},
  };
  test::logCapture log;
  for (auto const& tc : cases) {
    SCOPED_TRACE(tc.req.op + " " + tc.req.from);
    auto reply = co_await push(*c.pair.server, tc.req);
    require(reply.has_value(), "no reply");
    // A reply is ok exactly when its case expects no error text.
    EXPECT_EQ(reply->ok, tc.error.empty());
    EXPECT_EQ(reply->error, tc.error);
  }
  auto const logged = log.text();
  EXPECT_EQ(c.st.tunnels.names(), (strings{"other", "renamed"}));
  EXPECT_NE(logged.find("tunnel renamed by server: app -> renamed\n"), std::string::npos);
  EXPECT_EQ(logged.find("swap"), std::string::npos);  // refusals are answered, not logged
  EXPECT_NE(c.saved().find("\"renamed\": \"127.0.0.1:3000\""), std::string::npos);
}

TEST(handlePush, appliesAndAnswersEachRequest) { test::runUnderDeadline(pushCases()); }

// A rename whose answer can no longer be written (the session ended after the request arrived)
// is undone and logged.
awaitable<void> unacknowledgedRename() {
  auto ex = co_await asio::this_coro::executor;
  connected c{ex};
  auto [ec, s] = co_await c.pair.server->openStream();
  require(!ec, ec.message());
  auto marked = co_await protocol::writePushMarker(s);
  protocol::pushRequest req{"rename", "app", "moved"};
  auto sent = co_await protocol::writeMessage(s, req);
  require(marked && sent, "push not written");
  auto [aec, pushed] = co_await c.pair.client->acceptStream();
  require(!aec, aec.message());
  // The marker line is read here, so handlePush receives the stream positioned at the request
  // itself.
  auto line = co_await protocol::readLine(pushed);
  require(line && protocol::isPushMarker(*line), "marker expected");
  // A ping's answer follows every frame written before it: the request is buffered by now.
  auto [pec, rtt] = co_await c.pair.server->ping();
  require(!pec, pec.message());
  // The server end closes and the client waits until it sees the closure, so handlePush's answer
  // cannot be delivered.
  c.pair.server->close();
  co_await c.pair.client->waitClosed();
  test::logCapture log;
  co_await handlePush(pushed, c.st);
  auto const logged = log.text();
  // The rename was applied and then undone, leaving the name "app".
  EXPECT_EQ(c.st.tunnels.names(), strings{"app"});
  EXPECT_NE(logged.find("rename app -> moved reverted (server never got our ack: "),
            std::string::npos)
      << logged;
  EXPECT_EQ(c.saved(), "");  // nothing was saved
}

TEST(handlePush, unacknowledgedRenameIsUndone) { test::runUnderDeadline(unacknowledgedRename()); }

}  // namespace
}  // namespace vesk::client
