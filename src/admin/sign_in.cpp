// The dashboard's way in and out: the root page, the sign-in form and sign-out.

#include "admin/admin.hpp"
#include "admin/answer.hpp"
#include "admin/form.hpp"
#include "admin/page_render.hpp"
#include "admin/pages.hpp"
#include "admin/password_check.hpp"
#include "admin/replies.hpp"
#include "admin/request_info.hpp"
#include "admin/url_parts.hpp"
#include "admin/wait_text.hpp"
#include "common/log.hpp"

#include <openssl/crypto.h>

#include <optional>
#include <string>

namespace vesk {

namespace asio = boost::asio;
namespace http = web::http;
using namespace dash;

namespace {

// The largest sign-in body accepted; when readBody gives no body, the sign-in is answered 400.
constexpr std::size_t loginBodyCap = 8192;
// Seconds for Retry-After when no verification slot came free.
constexpr char busyRetryAfter[] = "3";
// 12 hours is 43200 seconds, so the cookie's Max-Age matches the session's lifetime.
constexpr auto sessionMaxAge = std::chrono::duration_cast<std::chrono::seconds>(sessionLifetime);

// For example "vesk_admin=abc; Path=/; Max-Age=43200; HttpOnly; Secure; SameSite=Strict"; an empty
// value with Max-Age 0 tells the browser to drop the cookie.
std::string cookieText(std::string_view value, std::chrono::seconds maxAge) {
  return std::string(sessionCookie) + "=" + std::string(value) +
         "; Path=/; Max-Age=" + std::to_string(maxAge.count()) +
         "; HttpOnly; Secure; SameSite=Strict";
}

// The fields of a URL-encoded body; nothing when the request cannot be read as a form (a bad
// query or Content-Type, a body over the cap, a malformed body). Other body types give no
// fields and are left unread.
asio::awaitable<std::optional<formFields>> readLoginForm(web::exchange& ex,
                                                         web::requestHeader const& h) {
  // The query is parsed only so that a malformed one is refused; its fields are dropped.
  if (!parseQuery(splitTarget(h.target()).query)) {
    co_return std::nullopt;
  }
  std::string_view const declared = h[http::field::content_type];
  // Without a Content-Type the body counts as octet-stream, so it yields no fields and ends as an
  // empty password, a counted failure and 401.
  auto type = parseMediaType(declared.empty() ? "application/octet-stream" : declared);
  if (!type) {
    co_return std::nullopt;
  }
  if (*type != "application/x-www-form-urlencoded") {
    co_return formFields{};
  }
  auto body = co_await ex.readBody(loginBodyCap);
  if (!body) {
    co_return std::nullopt;
  }
  auto fields = parseQuery(*body);
  // parseQuery's fields are separate strings, so the raw body can be wiped here, before the fields
  // are even checked.
  OPENSSL_cleanse(body->data(), body->size());  // it holds the password
  if (!fields) {
    co_return std::nullopt;
  }
  co_return std::move(*fields);
}

}  // namespace

void admin::showLogin(answer& out, http::status status, std::string error) {
  // The error text reaches the page through __ERROR__, escaped by fillPage; the sign-in page gets
  // no CSRF token.
  renderPageStatus(out.res, status, loginPage(), {srv_.domain, host_}, {.error = std::move(error)});
}

asio::awaitable<void> admin::handleRoot(web::exchange& ex, answer& out) {
  if (out.path != "/") {
    writePlain(out.res, http::status::not_found, "404 page not found");
    co_return;
  }
  // An absent, unknown or expired session token shows the sign-in page with status 200.
  auto csrf = tables_->sessions.lookup(sessionToken(ex.header()));
  if (!csrf) {
    renderPage(out.res, loginPage(), {srv_.domain, host_}, {});
    co_return;
  }
  // The session's CSRF token is filled into the dashboard page's __CSRF__ placeholder.
  renderPage(out.res, dashboardPage(), {srv_.domain, host_}, {.csrf = *csrf});
}

asio::awaitable<void> admin::handleLogin(web::exchange& ex, answer& out) {
  // A copy: reading the body hands the parsed header over to the body parser.
  web::requestHeader const h = ex.header();
  // Any other method, GET included, is sent back to "/" with 303.
  if (h.method_string() != "POST") {
    redirect(out.res, http::status::see_other, "/");
    co_return;
  }
  // Behind a proxy that sets X-Forwarded-For, the limiter keys on the forwarded address rather
  // than the connection's address.
  std::string const address = clientIP(h, ex.remoteAddress());
  // The limiter comes before the body is read: a locked-out address costs nothing more.
  auto const verdict = tables_->logins.allowed(address);
  if (!verdict.allowed) {
    // The wait is the remainder of the lock-out, given both as Retry-After and in the page's text.
    out.res.set(http::field::retry_after, secs(verdict.wait));
    showLogin(out, http::status::too_many_requests,
              "Too many attempts. Try again in " + humanDur(verdict.wait) + ".");
    co_return;
  }
  auto form = co_await readLoginForm(ex, h);
  if (!form) {
    showLogin(out, http::status::bad_request, "Bad request.");
    co_return;
  }
  // The form is read before this check, so a malformed form answers 400 whatever its origin.
  if (!sameOrigin(h)) {
    showLogin(out, http::status::forbidden, "Bad origin.");
    co_return;
  }
  std::string password = firstValue(*form, "password");
  // firstValue returned its own copy, so wiping every field leaves only `password` holding the
  // text.
  for (auto& field : *form) {
    OPENSSL_cleanse(field.second.data(), field.second.size());
  }
  if (password.empty()) {
    // A missing or empty password counts as a failure without using a verification slot.
    tables_->logins.fail(address);
    showLogin(out, http::status::unauthorized, "Invalid password.");
    co_return;
  }
  // From here checkPassword owns the password: it wipes it when no slot comes free, and
  // verifyOnPool wipes it after bcrypt.
  auto check = checkPassword(address, std::move(password), out);
  co_await std::move(check);
}

asio::awaitable<void> admin::checkPassword(std::string const& address, std::string password,
                                           answer& out) {
  // Waits at most settings_.slotWait for one of the checker's slots.
  auto slot = co_await checker_->takeSlot(settings_.slotWait);
  if (!slot) {
    OPENSSL_cleanse(password.data(), password.size());
    out.res.set(http::field::retry_after, busyRetryAfter);
    showLogin(out, http::status::too_many_requests, "Server busy. Try again shortly.");
    co_return;
  }
  // While out holds the slot, other sign-ins wait in takeSlot for it.
  out.slot = std::move(slot);  // kept until the answer is written
  auto verify = checker_->verify(std::move(password), passwordHash_);
  bool const ok = co_await std::move(verify);
  if (!ok) {
    // A wrong password counts against the address; the fifth within 900 s locks it out.
    tables_->logins.fail(address);
    logLine("admin: failed login from " + address);
    showLogin(out, http::status::unauthorized, "Invalid password.");
    co_return;
  }
  // A success clears the address's failures before the session is opened.
  tables_->logins.reset(address);
  auto const tokens = tables_->sessions.create();
  // Only the session token travels in the cookie; the CSRF token stays in the store and reaches
  // the browser through the page.
  out.res.set(http::field::set_cookie, cookieText(tokens.session, sessionMaxAge));
  logLine("admin: login from " + address);
  // The 303 leads to "/", where handleRoot now finds the session and shows the dashboard.
  redirect(out.res, http::status::see_other, "/");
}

asio::awaitable<void> admin::handleLogout(web::exchange& ex, answer& out) {
  // Any other method gets 405 with {"error":"POST only"}.
  if (ex.header().method_string() != "POST") {
    writeError(out.res, http::status::method_not_allowed, "POST only");
    co_return;
  }
  // Without a cookie the token is "" and destroy finds nothing, but the clearing cookie is still
  // sent.
  tables_->sessions.destroy(sessionToken(ex.header()));
  out.res.set(http::field::set_cookie, cookieText("", std::chrono::seconds{0}));
  writeOK(out.res);
}

}  // namespace vesk
