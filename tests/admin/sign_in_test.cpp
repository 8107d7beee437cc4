// Signing in and out over real HTTP: statuses, pages, cookies, the limiter and the bcrypt slots.

#include "admin/admin.hpp"
#include "crypto/bcrypt.hpp"

#include "dashboard_rig.hpp"
#include "support/log_capture.hpp"
#include "support/run_under_deadline.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>

namespace vesk {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;
using namespace std::chrono_literals;
using test::dashboardRig;
using test::httpRequest;
using test::httpResponse;

constexpr char formType[] = "application/x-www-form-urlencoded";

httpRequest loginRequest(dashboardRig const& rig, std::string body,
                         std::vector<std::pair<std::string, std::string>> extra = {},
                         std::string target = "/login") {
  extra.emplace_back("Content-Type", formType);
  // Client addresses come from the last X-Forwarded-For entry, so every request built here counts
  // against 203.0.113.9.
  extra.emplace_back("X-Forwarded-For", "198.51.100.1, 203.0.113.9");
  return rig.request("POST", target, extra, std::move(body));
}

// The text of the sign-in page's error box.
std::string pageError(httpResponse const& res) {
  std::string const& b = res.body();
  auto at = b.find("role=\"alert\">");
  if (at == std::string::npos) {
    return "<no sign-in page>";
  }
  // 13 is the length of role="alert">, so the text starts right after the tag.
  at += 13;
  return b.substr(at, b.find("</div>", at) - at);
}

awaitable<void> outcomesInOrder() {
  auto rig = co_await dashboardRig::start();
  test::logCapture log;
  struct testCase {
    std::string name;
    httpRequest req;
    unsigned status;
    std::string error;
    bool counted;
  } const cases[] = {
      {"GET is sent home", rig->request("GET", "/login"), 303, "<no sign-in page>", false},
      {"bad escape in body", loginRequest(*rig, "password=%zz"), 400, "Bad request.", false},
      {"bad escape in query", loginRequest(*rig, "password=x", {}, "/login?a=%"), 400,
       "Bad request.", false},
      {"unparseable content type",
       rig->request("POST", "/login", {{"Content-Type", "text/"}}, "password=x"), 400,
       "Bad request.", false},
      {"body over 8192 bytes", loginRequest(*rig, "password=" + std::string(9000, 'a')), 400,
       "Bad request.", false},
      {"foreign origin", loginRequest(*rig, "password=x", {{"Origin", "https://evil.test"}}), 403,
       "Bad origin.", false},
      {"no password field", loginRequest(*rig, "user=x"), 401, "Invalid password.", true},
      {"password only in query", loginRequest(*rig, "", {}, "/login?password=correct+horse"), 401,
       "Invalid password.", true},
      {"body of another type",
       rig->request("POST", "/login",
                    {{"Content-Type", "text/plain"}, {"X-Forwarded-For", "203.0.113.9"}},
                    "password=correct+horse"),
       401, "Invalid password.", true},
      {"wrong password", loginRequest(*rig, "password=wrong"), 401, "Invalid password.", true},
  };
  std::int64_t counted = 0;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases are const, so each request is copied into send.
    auto res = co_await rig->send(c.req);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(pageError(res), c.error);
    EXPECT_TRUE(res[http::field::set_cookie].empty());
    counted += c.counted ? 1 : 0;
    // A missing record reads as zero fails.
    auto rec = rig->adm->logins().record("203.0.113.9");
    EXPECT_EQ(rec ? rec->fails : 0, counted);
  }
  std::string const text = log.text();
  EXPECT_NE(text.find("admin: rejecting cross-origin request Origin=\"https://evil.test\" Host=\"" +
                      rig->hostHeader() + "\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("admin: failed login from 203.0.113.9\n"), std::string::npos) << text;
  // Searching past the first match must find no second failure line. So only one of the four
  // counted cases is logged, the one the test calls a bcrypt failure.
  EXPECT_EQ(text.find("failed login from 203.0.113.9\n", text.find("failed login") + 1),
            std::string::npos)
      << "only a bcrypt failure is logged";
  // The password hash never reaches the log.
  EXPECT_EQ(text.find(test::testHash()), std::string::npos);
}

TEST(signIn, refusalsInTheirOrderAndWhatTheyCount) {
  test::runUnderDeadline(outcomesInOrder());
}

awaitable<void> successAfterFailures() {
  auto rig = co_await dashboardRig::start();
  // Three failures first, to show that a success clears the record.
  for (int i = 0; i < 3; ++i) {
    co_await rig->send(loginRequest(*rig, "password=nope"));
  }
  test::logCapture log;
  // With two password fields, the first one, the right password, is the one checked.
  auto res = co_await rig->send(loginRequest(*rig, "password=correct+horse&password=second"));
  EXPECT_EQ(res.result_int(), 303);
  EXPECT_EQ(res[http::field::location], "/");
  std::string const cookie(res[http::field::set_cookie]);
  // 11 is the length of "vesk_admin=", and 64 is the expected token length; the next check
  // confirms the whole cookie around it.
  std::string const token = cookie.substr(11, 64);
  // Max-Age 43200 is 12 hours.
  EXPECT_EQ(cookie,
            "vesk_admin=" + token + "; Path=/; Max-Age=43200; HttpOnly; Secure; SameSite=Strict");
  // A successful sign-in drops the failure record for its address.
  EXPECT_FALSE(rig->adm->logins().record("203.0.113.9").has_value());
  std::string const text = log.text();
  EXPECT_NE(text.find("admin: login from 203.0.113.9\n"), std::string::npos) << text;
  EXPECT_EQ(text.find(token), std::string::npos) << "the session token is never logged";

  auto pageReq = rig->request("GET", "/", {{"Cookie", "vesk_admin=" + token}});
  auto page = co_await rig->send(std::move(pageReq));
  EXPECT_EQ(page.result_int(), 200);
  auto csrf = rig->adm->sessions().lookup(token);
  test::require(csrf.has_value(), "the session is live");
  // The page's CSRF token must equal the one stored for the session.
  EXPECT_EQ(test::csrfOfPage(page.body()), *csrf);
  EXPECT_NE(page.body().find("<title>vesk · dashboard</title>"), std::string::npos);

  // Without a cookie, the root serves the sign-in page with 200 and an empty error box.
  auto anonymousReq = rig->request("GET", "/");
  auto anonymous = co_await rig->send(std::move(anonymousReq));
  EXPECT_EQ(anonymous.result_int(), 200);
  EXPECT_NE(anonymous.body().find("<title>vesk · sign in</title>"), std::string::npos);
  EXPECT_EQ(pageError(anonymous), "");
}

TEST(signIn, rightPasswordOpensASessionWithItsCookie) {
  test::runUnderDeadline(successAfterFailures());
}

awaitable<void> lockOut() {
  auto rig = co_await dashboardRig::start();
  // Five wrong passwords, each still answered as a plain failure.
  for (int i = 0; i < 5; ++i) {
    auto res = co_await rig->send(loginRequest(*rig, "password=nope"));
    EXPECT_EQ(pageError(res), "Invalid password.");
  }
  // This is 1ms after the fifth failure, so the wait is 900s minus 1ms. It is truncated to 899
  // seconds and shown as 15 min.
  rig->clock.advance(1ms);
  auto locked = co_await rig->send(loginRequest(*rig, "password=correct+horse"));
  EXPECT_EQ(locked.result_int(), 429);
  EXPECT_EQ(locked["Retry-After"], "899");
  EXPECT_EQ(pageError(locked), "Too many attempts. Try again in 15 min.");
  // A locked-out attempt is refused before verification and adds no failure.
  EXPECT_EQ(rig->adm->logins().record("203.0.113.9")->fails, 5);  // not counted

  // Total elapsed time becomes 900s - 45.5s, leaving 45.5s. Retry-After truncates this to 45 and
  // the text reads 45s. Even a body with a bad escape gets the lock-out answer, so the lock is
  // checked before the body is parsed.
  rig->clock.advance(900s - 1ms - std::chrono::milliseconds{45500});
  auto later = co_await rig->send(loginRequest(*rig, "password=%zz"));
  EXPECT_EQ(later["Retry-After"], "45");
  EXPECT_EQ(pageError(later), "Too many attempts. Try again in 45s.");

  // 46s more passes the end of the lock by 0.5s, and the right password then signs in.
  rig->clock.advance(46s);
  auto again = co_await rig->send(loginRequest(*rig, "password=correct+horse"));
  EXPECT_EQ(again.result_int(), 303);
}

TEST(signIn, fiveFailuresLockTheAddressOut) {
  test::runUnderDeadline(lockOut());
}

// One sign-in that holds a verification slot; counts itself done.
awaitable<void> slowSignIn(dashboardRig* rig, int* done) {
  co_await rig->send(loginRequest(*rig, "password=x"));
  ++*done;
}

awaitable<void> busySlots() {
  adminSettings s;
  // A 50ms wait for a slot is shorter than a cost-12 verification, so a request that finds every
  // slot taken gives up.
  s.slotWait = 50ms;
  // At cost 12 each verification keeps its slot for a quarter second or more.
  auto rig = co_await dashboardRig::start(s, crypto::bcryptHash("other", 12).value());
  auto ex = co_await asio::this_coro::executor;
  int done = 0;
  for (int i = 0; i < 4; ++i) {
    // Four sign-ins with a wrong password against a hash of "other", which the test expects to
    // fill every verification slot.
    asio::co_spawn(ex, slowSignIn(rig.get(), &done), asio::detached);
  }
  asio::steady_timer pause(ex, 30ms);
  // 30ms lets the four connections reach verification before the fifth request arrives.
  co_await pause.async_wait(asio::use_awaitable);
  auto busy = co_await rig->send(loginRequest(*rig, "password=y"));
  EXPECT_EQ(busy.result_int(), 429);
  // A busy refusal asks for a retry after 3 seconds and, unlike a lock-out, counts nothing.
  EXPECT_EQ(busy["Retry-After"], "3");
  EXPECT_EQ(pageError(busy), "Server busy. Try again shortly.");
  // None of the four has finished, so the refusal came while the slots were still held.
  EXPECT_EQ(done, 0);
  EXPECT_FALSE(rig->adm->logins().record("203.0.113.9").has_value());  // busy counts nothing
  while (done < 4) {  // the rig must outlive the sign-ins it serves
    pause.expires_after(20ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
  // Once finished, each slow sign-in has counted as a failure: 4 in all.
  EXPECT_EQ(rig->adm->logins().record("203.0.113.9")->fails, 4);
}

TEST(signIn, fifthVerificationWaitsForASlotThenGivesUp) {
  test::runUnderDeadline(busySlots());
}

awaitable<void> logOut() {
  auto rig = co_await dashboardRig::start();
  auto s = co_await rig->signIn();
  // Logout with an empty body; post supplies the cookie and the CSRF token.
  auto res = co_await rig->post(s, "/api/logout", "");
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "{\"ok\":true}\n");
  // The cookie is cleared with an empty value and Max-Age=0, under the same attributes.
  EXPECT_EQ(res[http::field::set_cookie],
            "vesk_admin=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
  auto afterReq = rig->request("GET", "/api/tunnels", {{"Cookie", s.cookie}});
  auto after = co_await rig->send(std::move(afterReq));
  // The old cookie no longer maps to a session, so the API answers 401.
  EXPECT_EQ(after.result_int(), 401);
}

TEST(signIn, logoutEndsTheSession) {
  test::runUnderDeadline(logOut());
}

}  // namespace
}  // namespace vesk
