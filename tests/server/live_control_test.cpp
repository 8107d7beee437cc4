// The server's side of live control: the decisions of applyCtl, a control request served over a
// real session, and pushed renames against a scripted client.

#include "server/live_control.hpp"

#include "support/raw_peer.hpp"
#include "support/log_capture.hpp"
#include "support/run_under_deadline.hpp"
#include "mux/session.hpp"
#include "protocol/stream_io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>


#include <filesystem>
#include <string>
#include <vector>

namespace vesk {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;
using strings = std::vector<std::string>;
using test::require;

// Gives the server a reserved-name file under the system temp directory, so a server built by
// these tests does not point at a real state file.
std::filesystem::path reservedPath() {
  return std::filesystem::temp_directory_path() / "vesk-live-control-test" / "reserved.json";
}

// Every test gets a server for example.com with room for 100 tunnels and the built-in reserved
// names "www" and "admin", plus two registered clients: c holding "app" and other holding "taken".
// srv is declared first, so its registry exists when the member initialisers of c and other call
// client().
struct fixture {
  server srv{"example.com", "token", 100, strings{"www", "admin"}, reservedPath()};
  std::shared_ptr<tunnelClient> c = client("1.2.3.4:5", {"app"});
  std::shared_ptr<tunnelClient> other = client("6.7.8.9:10", {"taken"});
  // Counts calls to the server's closeIdleStreams hook; the table test expects one call for each
  // remove request and none for any other op.
  int idleFlushes = 0;

  fixture() {
    srv.closeIdleStreams = [this] { ++idleFlushes; };
  }

  // Uses the address as the client's id too. EXPECT_TRUE fails the test if the registry refuses
  // the client, for example on a name clash.
  std::shared_ptr<tunnelClient> client(std::string addr, strings names) {
    auto t = std::make_shared<tunnelClient>();
    t->id = addr;
    t->remoteAddr = std::move(addr);
    t->subdomains = std::move(names);
    EXPECT_TRUE(srv.reg.add(t));
    return t;
  }
};

// Yields "n0" to "n(n-1)". With 51 names a request passes the per-request limit of 50; with 50 new
// names plus the held "app" the client would hold 51, which trips the per-client limit.
strings manyNames(std::size_t n) {
  strings out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back("n" + std::to_string(i));
  }
  return out;
}

strings urlsOf(strings const& names) {
  strings out;
  for (auto const& n : names) {
    out.push_back("https://" + n + ".example.com");
  }
  return out;
}

TEST(applyCtl, decidesAndAppliesEachRequest) {
  struct testCase {
    std::string name;
    std::string op;
    strings names;
    std::string error;   // empty: success
    strings after;       // the client's names afterwards, also the reply's list on success
    std::string logged;  // a line the request logs, empty for none
  };
  // Worked cases: "  New-App " is trimmed and lowercased to "new-app" and appended after "app";
  // "APP" becomes "app", which is already held, so the list keeps one copy but the add is still
  // logged. A request with one bad, reserved or taken name adds nothing, not even the valid "ok"
  // listed before it.
  std::vector<testCase> const cases = {
      {"add without names", "add", {}, "no subdomains given", {"app"}, ""},
      {"add too many", "add", manyNames(51), "too many subdomains requested (max 50)", {"app"}, ""},
      {"add normalises", "add", {"  New-App "}, "", {"app", "new-app"},
       "client 1.2.3.4:5 added [new-app]"},
      {"add served name keeps one copy", "add", {"APP"}, "", {"app"},
       "client 1.2.3.4:5 added [app]"},
      {"add breaks label rule", "add", {"ok", " Bad_Name"}, "invalid subdomain \"bad_name\"",
       {"app"}, ""},
      {"add reserved", "add", {"ok", "WWW"}, "subdomain \"www\" is reserved", {"app"}, ""},
      {"add taken", "add", {"ok", "taken"},
       "subdomain \"taken\" is already in use by another client", {"app"}, ""},
      {"add past the client limit", "add", manyNames(50),
       "too many subdomains (max 50 per client)", {"app"}, ""},
      {"remove unknown", "remove", {"nothere"}, "", {"app"}, "client 1.2.3.4:5 removed []"},
      {"remove empty list", "remove", {}, "", {"app"}, "client 1.2.3.4:5 removed []"},
      {"remove last", "remove", {" APP "}, "", {}, "client 1.2.3.4:5 removed [app]"},
      {"list", "list", {"ignored"}, "", {"app"}, ""},
      {"op in capitals", "ADD", {"x"}, "unknown op \"ADD\"", {"app"}, ""},
  };
  // Each case builds a fresh fixture and log capture, so no change or log line carries into the
  // next case.
  for (auto const& tc : cases) {
    SCOPED_TRACE(tc.name);
    fixture f;
    test::logCapture log;
    auto reply = applyCtl(f.srv, f.c, tc.op, tc.names);
    auto const logged = log.text();
    EXPECT_EQ(reply.ok, tc.error.empty());
    EXPECT_EQ(reply.error, tc.error);
    EXPECT_EQ(f.srv.reg.subsOf(f.c), tc.after);
    // No request from c may touch the other client's names, whatever the outcome.
    EXPECT_EQ(f.srv.reg.subsOf(f.other), strings{"taken"});
    if (tc.error.empty()) {
      EXPECT_EQ(reply.subdomains, tc.after);
      EXPECT_EQ(reply.urls, urlsOf(tc.after));
    } else {
      // A refusal carries only the error text, never a name or URL list.
      EXPECT_TRUE(reply.subdomains.empty());
      EXPECT_TRUE(reply.urls.empty());
    }
    if (tc.logged.empty()) {
      EXPECT_EQ(logged, "");
    } else {
      // Matching the trailing newline checks that the expected text is the whole end of a log
      // line.
      EXPECT_NE(logged.find(tc.logged + "\n"), std::string::npos) << logged;
    }
    // The hook runs for every remove, even one that removed nothing ("remove unknown", "remove
    // empty list").
    EXPECT_EQ(f.idleFlushes, tc.op == "remove" ? 1 : 0);
  }
}

// With no names left, both lists are empty and the encoder leaves them out, so the reply is only
// the ok flag.
TEST(applyCtl, lastNameRemovedEncodesAsOkOnly) {
  fixture f;
  test::logCapture quiet;
  auto reply = applyCtl(f.srv, f.c, "remove", {"app"});
  EXPECT_EQ(protocol::encodeMessage(reply), "{\"ok\":true}\n");
}

TEST(applyCtl, addForAClientWhoseSessionEndedIsRefused) {
  fixture f;
  // A closedProbe that returns true marks c's session as ended while c is still registered; the
  // add is refused and "late" maps to no client.
  f.c->closedProbe = [] { return true; };
  test::logCapture quiet;
  auto reply = applyCtl(f.srv, f.c, "add", {"late"});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(f.srv.reg.get("late"), nullptr);
}

// The client side of one control exchange: writes the raw request bytes, returns what came back
// before the server closed the stream.
awaitable<std::string> exchangeRaw(mux::session& client, std::string request) {
  // Opens a new stream per exchange, sends the request unframed, then reads until the stream
  // reports an error, which includes the server ending it.
  auto [ec, s] = co_await client.openStream();
  require(!ec, ec.message());
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(request),
                                              asio::as_tuple(asio::use_awaitable));
  require(!wec, wec.message());
  std::string got;
  char buf[512];
  for (;;) {
    auto [rec, n] =
        co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Appends before checking the error, so bytes delivered with the final read are kept.
    got.append(buf, n);
    if (rec) {
      break;
    }
  }
  co_return got;
}

// Serves exactly one control stream: waits for the next stream the client opens on c's session and
// hands it to handleCtlStream with the given read deadline.
awaitable<void> serveOne(server& srv, std::shared_ptr<tunnelClient> c,
                         std::chrono::milliseconds deadline) {
  auto [ec, s] = co_await c->sess->acceptStream();
  require(!ec, ec.message());
  co_await handleCtlStream(srv, c, s, deadline);
}

awaitable<void> controlStreamExchanges() {
  fixture f;
  auto pair = test::connectedSessions(co_await asio::this_coro::executor);
  f.c->sess = pair.server;
  auto ex = co_await asio::this_coro::executor;
  struct exchangeCase {
    std::string name;
    std::string request;
    std::string answer;
  };
  std::vector<exchangeCase> const cases = {
      {"add with unknown key", "{\"op\":\"add\",\"subdomains\":[\"b\"],\"extra\":1}\n",
       "{\"ok\":true,\"subdomains\":[\"app\",\"b\"],\"urls\":[\"https://app.example.com\","
       "\"https://b.example.com\"]}\n"},
      {"subdomains not a list", "{\"op\":\"add\",\"subdomains\":\"c\"}", ""},
      {"malformed", "{\"op\":", ""},
      {"error text escaped", "{\"op\":\"<x>\"}",
       "{\"ok\":false,\"error\":\"unknown op \\\"\\u003cx\\u003e\\\"\"}\n"},
      {"silent past the deadline", "", ""},
  };
  for (auto const& tc : cases) {
    SCOPED_TRACE(tc.name);
    test::logCapture quiet;
    // The server side is spawned before the client opens its stream, one task per case, so every
    // exchange has its own acceptor.
    asio::co_spawn(ex, serveOne(f.srv, f.c, 300ms), asio::detached);
    auto got = co_await exchangeRaw(*pair.client, tc.request);
    EXPECT_EQ(got, tc.answer);
  }
  EXPECT_EQ(f.srv.reg.subsOf(f.c), (strings{"app", "b"}));
  pair.client->close();
  pair.server->close();
}

TEST(handleCtlStream, answersOnceOrClosesWithoutAnswer) {
  test::runUnderDeadline(controlStreamExchanges());
}

// What the scripted client does with one pushed request.
enum class answer { ok, refuseEmpty, refuseText, silent, closeUnanswered };

// Plays a client receiving a pushed request: expects a push-marker line, then one pushRequest,
// answers according to a, and returns the request so the test can check what the server pushed.
awaitable<protocol::pushRequest> scriptedClient(std::shared_ptr<mux::session> sess, answer a) {
  auto [ec, s] = co_await sess->acceptStream();
  require(!ec, ec.message());
  auto line = co_await protocol::readLine(s);
  require(line && protocol::isPushMarker(*line), "push marker expected");
  protocol::pushRequest req;
  auto got = co_await protocol::readCtl(s, req);
  require(bool(got), "push request unreadable");
  protocol::pushReply reply;
  // Only answer::ok replies with ok set; refuseEmpty sends a refusal with no error text.
  reply.ok = a == answer::ok;
  if (a == answer::refuseText) {
    reply.error = "no tunnel named \"x\"";
  }
  if (a == answer::silent) {
    co_await protocol::readLine(s);  // until the server gives up and closes its side
  } else if (a != answer::closeUnanswered) {
    auto sent = co_await protocol::writeMessage(s, reply);
    require(bool(sent), "reply not written");
  }
  // Closed in every mode. For closeUnanswered this close is all the server ever gets.
  s.close();
  co_return req;
}

// Each case uses a fresh session pair and a 300 ms deadline for pushRename. The two-second bound
// checks that a silent client ends the push at its deadline rather than leaving it waiting.
awaitable<void> pushCases() {
  auto ex = co_await asio::this_coro::executor;
  struct pushCase {
    answer a;
    bool ok;
    std::string error;
  };
  std::vector<pushCase> const cases = {
      {answer::ok, true, ""},
      {answer::refuseEmpty, false, ""},
      {answer::refuseText, false, "no tunnel named \"x\""},
      {answer::silent, false, "i/o deadline reached"},
      {answer::closeUnanswered, false, ""},
  };
  for (auto const& tc : cases) {
    SCOPED_TRACE(static_cast<int>(tc.a));
    auto pair = test::connectedSessions(ex);
    tunnelClient c;
    c.sess = pair.server;
    protocol::pushRequest seen;
    asio::co_spawn(ex, scriptedClient(pair.client, tc.a),
                   [&seen](std::exception_ptr e, protocol::pushRequest r) {
                     EXPECT_FALSE(e);
                     seen = std::move(r);
                   });
    auto const started = std::chrono::steady_clock::now();
    auto got = co_await pushRename(c, "old", "new", 300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(bool(got), tc.ok);
    // A client that closes without answering is expected to fail, but its error text is not fixed
    // here.
    if (!got && tc.a != answer::closeUnanswered) {
      EXPECT_EQ(got.error().text, tc.error);
    }
    asio::steady_timer settle{ex, 50ms};
    co_await settle.async_wait(asio::use_awaitable);
    EXPECT_EQ(seen.op, "rename");
    EXPECT_EQ(seen.from, "old");
    EXPECT_EQ(seen.to, "new");
    pair.client->close();
    pair.server->close();
  }
  // A client whose session is already closed is refused. The call passes no deadline, so
  // pushRename uses its default.
  tunnelClient gone;
  gone.sess = test::connectedSessions(ex).server;
  gone.sess->close();
  auto refused = co_await pushRename(gone, "a", "b");
  EXPECT_FALSE(refused);
}

TEST(pushRename, passesTheClientsAnswerOrTheStreamError) {
  test::runUnderDeadline(pushCases());
}

}  // namespace
}  // namespace vesk
