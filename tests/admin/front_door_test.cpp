// The front door over real HTTP: security headers on every answer, the order of the guard's
// checks, path cleaning and the clean-up task.

#include "admin/admin.hpp"

#include "dashboard_rig.hpp"
#include "support/run_under_deadline.hpp"

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <vector>

namespace vesk {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;
using namespace std::chrono_literals;
using test::dashboardRig;
using test::httpResponse;

// Page answers get a policy with a per-answer nonce, so only the presence of
// Content-Security-Policy is checked here; callers compare the exact value where it is fixed.
void expectSecurityHeaders(httpResponse const& res) {
  EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(res["X-Frame-Options"], "DENY");
  EXPECT_EQ(res["Referrer-Policy"], "same-origin");
  EXPECT_EQ(res["Cache-Control"], "no-store");
  EXPECT_EQ(res["Strict-Transport-Security"], "max-age=31536000");
  EXPECT_EQ(res["Permissions-Policy"], "geolocation=(), microphone=(), camera=()");
  EXPECT_FALSE(res["Content-Security-Policy"].empty());
}

TEST(newAdmin, refusesHashesOutsideTheBcryptForm) {
  asio::io_context io;
  server srv{"example.test", "t", 1, {"admin"}, "/nonexistent/reserved.json"};
  // An empty string, a non-hash and a hash with cost 03 are each refused with the same message.
  for (std::string hash : std::vector<std::string>{"", "plain", "$2a$03$" + std::string(53, 'a')}) {
    auto a = newAdmin(srv, "admin.example.test", hash, io.get_executor());
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text,
              "ADMIN_PASSWORD_HASH is not a valid bcrypt hash (generate with: vesk hashpw)");
  }
  // A valid hash succeeds, and the mixed-case host comes back lower-cased.
  auto a = newAdmin(srv, "Admin.Example.TEST", test::testHash(), io.get_executor());
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->host(), "admin.example.test");
}

awaitable<void> guardOrder() {
  auto rig = co_await dashboardRig::start();
  auto s = co_await rig->signIn();
  std::string const origin = "http://" + rig->hostHeader();
  // Keeps the first 63 characters and flips the last one between '0' and '1'. For a 64-character
  // token the two then differ in one place only.
  std::string const lastWrong =
      s.csrf.substr(0, 63) + (s.csrf.back() == '0' ? std::string("1") : std::string("0"));
  // The cases fix the guard's order. A request without a live session gets 401 even with a foreign
  // Origin. A signed-in request with a bad Origin gets 403 before any CSRF check, and CSRF comes
  // last. Only upper-case GET and HEAD skip CSRF and reach the method check's 405. Only the first
  // vesk_admin cookie is looked up, and an unmatched path gets a plain-text 404.
  struct testCase {
    std::string name;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::string body;
  } const cases[] = {
      {"no cookie", "GET", "/api/tunnels", {}, 401, "{\"error\":\"not authenticated\"}\n"},
      {"unknown session",
       "GET",
       "/api/tunnels",
       {{"Cookie", "vesk_admin=abc"}},
       401,
       "{\"error\":\"not authenticated\"}\n"},
      {"foreign origin without session",
       "POST",
       "/api/logout",
       {{"Origin", "https://evil.test"}},
       401,
       "{\"error\":\"not authenticated\"}\n"},
      {"foreign origin",
       "GET",
       "/api/tunnels",
       {{"Cookie", s.cookie}, {"Origin", "https://evil.test"}},
       403,
       "{\"error\":\"bad origin\"}\n"},
      {"opaque origin",
       "POST",
       "/api/logout",
       {{"Cookie", s.cookie}, {"Origin", "null"}, {"X-CSRF-Token", s.csrf}},
       403,
       "{\"error\":\"bad origin\"}\n"},
      {"origin port not in Host",
       "GET",
       "/api/tunnels",
       {{"Cookie", s.cookie}, {"Origin", "http://" + dashboardRig::host + ":1"}},
       403,
       "{\"error\":\"bad origin\"}\n"},
      {"no csrf header",
       "POST",
       "/api/logout",
       {{"Cookie", s.cookie}},
       403,
       "{\"error\":\"bad csrf token\"}\n"},
      {"last character wrong",
       "POST",
       "/api/logout",
       {{"Cookie", s.cookie}, {"X-CSRF-Token", lastWrong}},
       403,
       "{\"error\":\"bad csrf token\"}\n"},
      {"lower-case get needs csrf",
       "get",
       "/api/tunnels",
       {{"Cookie", s.cookie}},
       403,
       "{\"error\":\"bad csrf token\"}\n"},
      {"GET needs no csrf",
       "GET",
       "/api/logout",
       {{"Cookie", s.cookie}, {"Origin", origin}},
       405,
       "{\"error\":\"POST only\"}\n"},
      {"HEAD needs no csrf", "HEAD", "/api/rename", {{"Cookie", s.cookie}}, 405, ""},
      {"second cookie is not looked up",
       "GET",
       "/api/tunnels",
       {{"Cookie", "vesk_admin=stale; " + s.cookie}},
       401,
       "{\"error\":\"not authenticated\"}\n"},
      {"trailing slash is no API route",
       "GET",
       "/api/tunnels/",
       {{"Cookie", s.cookie}},
       404,
       "404 page not found\n"},
      {"other path", "GET", "/x", {}, 404, "404 page not found\n"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto resReq = rig->request(c.method, c.target, c.headers);
    auto res = co_await rig->send(std::move(resReq));
    EXPECT_EQ(res.result_int(), c.status);
    // A HEAD answer has no body to compare.
    if (c.method != "HEAD") {
      EXPECT_EQ(res.body(), c.body);
    }
    expectSecurityHeaders(res);
    // Every answer in these cases is a non-page answer, and its policy is the fixed one that
    // allows nothing.
    EXPECT_EQ(res["Content-Security-Policy"],
              "default-src 'none'; frame-ancestors 'none'; base-uri 'none'");
  }
}

TEST(frontDoor, guardChecksSessionThenOriginThenCsrf) {
  test::runUnderDeadline(guardOrder());
}

// Each unclean target is answered with a 301 to its cleaned form, query kept, before any route
// sees it. Doubled slashes collapse, dot segments resolve, and percent-encoded dots are decoded
// first and then resolved. A bad escape gets 400 with no Location. The clean /login case shows
// that a GET on the sign-in route is sent home with 303.
awaitable<void> uncleanPaths() {
  auto rig = co_await dashboardRig::start();
  struct testCase {
    std::string target;
    unsigned status;
    std::string location;
  } const cases[] = {
      {"//api//tunnels", 301, "/api/tunnels"},
      {"/api/./tunnels?x=1", 301, "/api/tunnels?x=1"},
      {"/a/../login", 301, "/login"},
      {"/%2e%2e/login", 301, "/login"},
      {"/bad%zz", 400, ""},
      {"/login", 303, "/"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.target);
    auto resReq = rig->request("GET", c.target);
    auto res = co_await rig->send(std::move(resReq));
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res[http::field::location], c.location);
    expectSecurityHeaders(res);
  }
}

TEST(frontDoor, uncleanPathsAreRedirectedBeforeRouting) {
  test::runUnderDeadline(uncleanPaths());
}

awaitable<void> cleanupSweeps() {
  adminSettings s;
  // This period is in real time; the 200ms wait below leaves room for several sweeps.
  s.cleanupPeriod = 50ms;
  auto rig = co_await dashboardRig::start(s);
  auto expired = rig->adm->sessions().create();
  rig->adm->logins().fail("192.0.2.1");
  // Moves the admin clock past 12 hours, the same span as the session cookie's Max-Age of 43200
  // seconds. The first session and the failure record then count as old, while the session made
  // afterwards does not.
  rig->clock.advance(12h + 1s);
  auto live = rig->adm->sessions().create();
  asio::steady_timer wait(co_await asio::this_coro::executor, 200ms);
  co_await wait.async_wait(asio::use_awaitable);
  EXPECT_EQ(rig->adm->sessions().size(), 1u);
  EXPECT_EQ(rig->adm->logins().size(), 0u);
  // The surviving session is the new one, and it still maps to its CSRF token.
  EXPECT_EQ(rig->adm->sessions().lookup(live.session), live.csrf);
  (void)expired;
}

TEST(frontDoor, cleanupTaskSweepsBothTables) {
  test::runUnderDeadline(cleanupSweeps());
}

}  // namespace
}  // namespace vesk
