// The JSON API over real HTTP, with tunnel clients on real multiplexed sessions: the tunnel
// list with its RTTs, disconnect, rename against a scripted client, reserved names.

#include "admin/admin.hpp"

#include "dashboard_rig.hpp"
#include "support/log_capture.hpp"
#include "support/raw_peer.hpp"
#include "support/run_under_deadline.hpp"
#include "mux/session.hpp"
#include "protocol/header_line.hpp"
#include "protocol/stream_io.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string>
#include <vector>

namespace vesk {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;
using asio::awaitable;
using namespace std::chrono_literals;
using test::dashboardRig;

// A registered client whose session's far end is `peer` (a working session or a raw socket).
std::shared_ptr<tunnelClient> addClient(server& srv, std::string id, std::vector<std::string> subs,
                                        std::shared_ptr<mux::session> sess, int connectedAt) {
  auto c = std::make_shared<tunnelClient>();
  c->id = std::move(id);
  c->subdomains = std::move(subs);
  c->sess = std::move(sess);
  // The fixed bracketed address with a port lets the list test check that clientIP comes out as
  // the bare address.
  c->remoteAddr = "[2001:db8::7]:40000";
  // connectedAt is that many seconds after the clock's epoch, so 2000 here shows up as connectedAt
  // 2000 in the tunnel list.
  c->connectedAt = std::chrono::system_clock::time_point{} + std::chrono::seconds{connectedAt};
  // The API under test finds clients only through this registry.
  srv.reg.add(c).value();
  return c;
}

awaitable<void> emptyList() {
  auto rig = co_await dashboardRig::start();
  auto s = co_await rig->signIn();
  auto resReq = rig->request("GET", "/api/tunnels", {{"Cookie", s.cookie}});
  auto res = co_await rig->send(std::move(resReq));
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[http::field::content_type], "application/json; charset=utf-8");
  // With no clients the list has zeroed stats, and null rather than an empty array for tunnels and
  // for the custom reserved names.
  EXPECT_EQ(res.body(),
            R"({"domain":"example.test","reserved":{"base":["admin","tunnel","www"],)"
            R"("custom":null},"stats":{"bytes":0,"clients":0,"requests":0,"tunnels":0},)"
            R"("tunnels":null})"
            "\n");
  // Any method: a POST with the CSRF header answers alike.
  auto posted = co_await rig->post(s, "/api/tunnels", "ignored");
  EXPECT_EQ(posted.body(), res.body());
}

TEST(api, tunnelListWithoutClients) {
  test::runUnderDeadline(emptyList());
}

awaitable<void> listWithPings() {
  adminSettings settings;
  // The list waits at most this long for each client's ping, so the silent client costs 300 ms
  // rather than the test's whole deadline.
  settings.pingCutoff = 300ms;
  auto rig = co_await dashboardRig::start(settings);
  auto ex = co_await asio::this_coro::executor;
  auto answering = test::connectedSessions(ex);
  auto silent = test::sessionWithPeer(ex, mux::role::server);  // never answers a ping
  auto a = addClient(*rig->srv, "aaaa", {"app", "api"}, answering.server, 2000);
  auto b = addClient(*rig->srv, "bbbb", {"slow"}, silent.sess, 1000);
  // Set by hand so the totals can be checked: bytes is 10 + 20 = 30 and requests is 5. Tunnels
  // counts subdomains (2 + 1 = 3) while clients counts 2; activeStreams does not appear in the
  // stats.
  a->requests = 5;
  a->bytesToHome = 10;
  a->bytesFromHome = 20;
  a->activeStreams = 1;
  auto s = co_await rig->signIn();
  auto resReq = rig->request("GET", "/api/tunnels", {{"Cookie", s.cookie}});
  auto res = co_await rig->send(std::move(resReq));
  auto v = json::parse(res.body());
  auto const& rows = v.at("tunnels").as_array();
  EXPECT_EQ(json::serialize(v.at("stats")), R"({"bytes":30,"clients":2,"requests":5,"tunnels":3})");
  test::require(rows.size() == 3, "three rows");
  EXPECT_EQ(rows[0].at("subdomain"), "app");  // newest connection first, names in order
  EXPECT_EQ(rows[1].at("subdomain"), "api");
  EXPECT_EQ(rows[2].at("subdomain"), "slow");
  EXPECT_EQ(rows[0].at("clientIP"), "2001:db8::7");
  EXPECT_EQ(rows[0].at("connectedAt"), 2000);
  // Both of client a's rows come from one session, so they carry the same measured RTT.
  EXPECT_EQ(rows[0].at("rttMs"), rows[1].at("rttMs"));
  EXPECT_GE(rows[0].at("rttMs").to_number<double>(), 0.0);
  EXPECT_EQ(rows[2].at("rttMs"), -1);  // the silent client's ping was cut off, not awaited
  answering.client->close();
  answering.server->close();
  silent.sess->close();
}

TEST(api, tunnelListPingsEveryClientWithACutOff) {
  test::runUnderDeadline(listWithPings());
}

awaitable<void> disconnect() {
  auto rig = co_await dashboardRig::start();
  auto ex = co_await asio::this_coro::executor;
  auto pair = test::connectedSessions(ex);
  addClient(*rig->srv, "abcd", {"app", "blog"}, pair.server, 1);
  auto s = co_await rig->signIn();
  test::logCapture log;
  // Unknown ids give 404, while an extra key, a non-string id or an empty body give 400. Spaces
  // past the 16384-byte cap are never read, so that id still parses and the answer is 404. A
  // string running past the cap is not complete within it and gives 400. The last case shows that
  // the key "ID" is taken and that text after the first value is ignored.
  struct testCase {
    std::string body;
    unsigned status;
    std::string answer;
  } const cases[] = {
      {R"({"id":"nope"})", 404, R"({"error":"no such tunnel"})"},
      {R"({"id":"abcd","force":true})", 400, R"({"error":"bad request body"})"},
      {R"({"id":7})", 400, R"({"error":"bad request body"})"},
      {"", 400, R"({"error":"bad request body"})"},
      {R"({"id":"nope"})" + std::string(20000, ' '), 404, R"({"error":"no such tunnel"})"},
      {R"({"id":")" + std::string(20000, 'x') + R"("})", 400, R"({"error":"bad request body"})"},
      {R"({"ID":"abcd"} trailing bytes are not read)", 200, R"({"ok":true})"},
  };
  // The one accepted case comes last; after it, abcd's session is closed, as checked below.
  for (auto const& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = co_await rig->post(s, "/api/disconnect", c.body);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), c.answer + "\n");
  }
  EXPECT_TRUE(pair.server->isClosed());
  // The log line names the client id and its subdomains in brackets, separated by spaces.
  EXPECT_NE(log.text().find("admin: disconnected client abcd ([app blog])\n"), std::string::npos);
  pair.client->close();
}

TEST(api, disconnectClosesTheClientsSession) {
  test::runUnderDeadline(disconnect());
}

// The client's side of one push: reads the marker and the request, answers with `reply`.
awaitable<void> answerPush(std::shared_ptr<mux::session> client, protocol::pushReply reply,
                           protocol::pushRequest* seen) {
  // If the accept fails, the helper returns without checking anything; the caller's checks on the
  // answer and on `seen` then catch it.
  auto [ec, st] = co_await client->acceptStream();
  if (ec) {
    co_return;
  }
  // A push stream opens with a marker line, then the control message, which is decoded into *seen
  // so the test can check what the server asked for.
  auto marker = co_await protocol::readLine(st);
  EXPECT_TRUE(marker && protocol::isPushMarker(*marker));
  auto got = co_await protocol::readCtl(st, *seen);
  EXPECT_TRUE(got);
  // The reply decides the outcome on the server: accepted in rename(), refused with a reason in
  // refusedRename().
  co_await protocol::writeMessage(st, reply);
  st.close();
}

awaitable<void> rename() {
  auto rig = co_await dashboardRig::start();
  auto ex = co_await asio::this_coro::executor;
  auto pair = test::connectedSessions(ex);
  auto c = addClient(*rig->srv, "abcd", {"app"}, pair.server, 1);
  // A second client without a session, present only so that a rename to "taken" collides.
  auto other = addClient(*rig->srv, "efgh", {"taken"}, nullptr, 2);
  int idleClosed = 0;
  // Counts calls; the count is checked to be exactly one across all the posts below.
  rig->srv->closeIdleStreams = [&idleClosed] { ++idleClosed; };
  auto s = co_await rig->signIn();
  struct testCase {
    std::string body;
    unsigned status;
    std::string answer;
  } const cases[] = {
      {R"({"id":"abcd","from":"app","to":"my_app"})", 400,
       "{\"error\":\"invalid subdomain (use a-z, 0-9 and -, max 63 chars)\"}"},
      {R"({"id":"abcd","from":"app","to":" WWW "})", 400, R"({"error":"\"www\" is reserved"})"},
      {R"({"id":"zzzz","from":"app","to":"new"})", 404, R"({"error":"no such tunnel"})"},
      {R"({"id":"abcd","from":"ghost","to":"new"})", 400,
       R"({"error":"this tunnel does not serve \"ghost\""})"},
      {R"({"id":"abcd","from":"app","to":"taken"})", 400,
       R"({"error":"subdomain \"taken\" is already in use"})"},
  };
  for (auto const& tc : cases) {
    SCOPED_TRACE(tc.body);
    auto res = co_await rig->post(s, "/api/rename", tc.body);
    EXPECT_EQ(res.result_int(), tc.status);
    EXPECT_EQ(res.body(), tc.answer + "\n");
  }
  EXPECT_EQ(rig->srv->reg.get("app"), c);

  protocol::pushRequest seen;
  // Spawned before the post so the client is accepting when the server pushes during the rename
  // request.
  asio::co_spawn(ex, answerPush(pair.client, {true, ""}, &seen), asio::detached);
  test::logCapture log;
  // " App" and "  NEW " are trimmed and lower-cased, so the push carries app -> new and the
  // answer's URL uses new.example.test.
  auto ok = co_await rig->post(s, "/api/rename", R"({"id":"abcd","from":" App","to":"  NEW "})");
  EXPECT_EQ(ok.result_int(), 200);
  EXPECT_EQ(ok.body(), "{\"ok\":true,\"url\":\"https://new.example.test\"}\n");
  EXPECT_EQ(seen.op, "rename");
  EXPECT_EQ(seen.from, "app");
  EXPECT_EQ(seen.to, "new");
  EXPECT_EQ(rig->srv->reg.get("new"), c);
  EXPECT_EQ(idleClosed, 1);
  EXPECT_NE(log.text().find("admin: renamed \"app\" -> \"new\"\n"), std::string::npos);
  (void)other;
  pair.client->close();
}

TEST(api, renameChecksThenMovesThenAsksTheClient) {
  test::runUnderDeadline(rename());
}

awaitable<void> refusedRename() {
  auto rig = co_await dashboardRig::start();
  auto ex = co_await asio::this_coro::executor;
  auto pair = test::connectedSessions(ex);
  // This client already serves both names, so its own answer to the push is a refusal.
  auto c = addClient(*rig->srv, "abcd", {"app", "new"}, pair.server, 1);
  auto s = co_await rig->signIn();
  protocol::pushRequest seen;
  asio::co_spawn(ex, answerPush(pair.client, {false, "this client already serves \"app\""}, &seen),
                 asio::detached);
  test::logCapture log;
  // From and to alike pass the registry unchanged and are still pushed.
  auto res = co_await rig->post(s, "/api/rename", R"({"id":"abcd","from":"app","to":"app"})");
  // A refusal by the client gives 502 and keeps "app" on this client. The server side of the
  // session is closed so the client reconnects and both sides agree again.
  EXPECT_EQ(res.result_int(), 502);
  EXPECT_EQ(res.body(),
            "{\"error\":\"client did not accept the rename (its tunnel is reconnecting): this "
            "client already serves \\\"app\\\"\"}\n");
  EXPECT_EQ(rig->srv->reg.get("app"), c);
  EXPECT_TRUE(pair.server->isClosed());
  EXPECT_NE(log.text().find("admin: rename \"app\" -> \"app\" failed (this client already serves "
                            "\"app\"); reset the session to resynchronise\n"),
            std::string::npos);
  pair.client->close();
}

TEST(api, refusedRenameIsUndoneAndTheSessionReset) {
  test::runUnderDeadline(refusedRename());
}

awaitable<void> reservedNames() {
  auto rig = co_await dashboardRig::start();
  auto s = co_await rig->signIn();
  test::logCapture log;
  struct testCase {
    std::string body;
    unsigned status;
    std::string answer;
  } const cases[] = {
      {R"({"action":"Add","name":"x"})", 400, R"({"error":"action must be add or remove"})"},
      {R"({"action":"add","name":" Staging "})", 200, R"({"ok":true})"},
      {R"({"action":"add","name":"www"})", 400, R"({"error":"\"www\" is already reserved"})"},
      {R"({"action":"add","name":"no_good"})", 400, R"({"error":"invalid subdomain \"no_good\""})"},
      {R"({"action":"remove","name":"tunnel"})", 400,
       R"({"error":"\"tunnel\" is a built-in reserved name and cannot be removed"})"},
      {R"({"action":"add","name":"keep"})", 200, R"({"ok":true})"},
      {R"({"action":"remove","name":"keep"})", 200, R"({"ok":true})"},
  };
  // The action is case-sensitive ("Add" is refused), while names are trimmed and lower-cased ("
  // Staging " is stored as staging). Built-in names can neither be added nor removed. keep is
  // added and then removed, so staging alone remains.
  for (auto const& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = co_await rig->post(s, "/api/reserved", c.body);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), c.answer + "\n");
  }
  EXPECT_EQ(rig->srv->reserved.list().custom, std::vector<std::string>{"staging"});
  EXPECT_NE(log.text().find("admin: reserved add \"staging\"\n"), std::string::npos);
  // Each of these paths refuses GET with 405, unlike /api/tunnels, which answers any method.
  for (std::string path : {"/api/reserved", "/api/rename", "/api/disconnect"}) {
    auto resReq = rig->request("GET", path, {{"Cookie", s.cookie}});
    auto res = co_await rig->send(std::move(resReq));
    EXPECT_EQ(res.result_int(), 405) << path;
    EXPECT_EQ(res.body(), "{\"error\":\"POST only\"}\n");
  }
}

TEST(api, reservedNamesAndMethodRules) {
  test::runUnderDeadline(reservedNames());
}

}  // namespace
}  // namespace vesk
