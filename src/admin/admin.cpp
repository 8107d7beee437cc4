/*
 * Builds the dashboard, routes each request and guards the API. newAdmin checks the hash form,
 * constructs the admin, and then creates the shared clean-up state and spawns cleanupLoop; the
 * destructor sets stopped and cancels the timer, so the loop ends at its next wake-up while its
 * own pointer keeps the tables alive. serve sets the security headers on a fresh answer, lets
 * dispatch fill it and then writes it. dispatch refuses undecodable paths, redirects paths that
 * are not clean, runs the route with the exactly matching path, calling requireAuth first for
 * guarded ones, and otherwise falls back to handleRoot.
 */
#include "admin/admin.hpp"

#include "admin/answer.hpp"
#include "admin/password_check.hpp"
#include "admin/replies.hpp"
#include "admin/request_info.hpp"
#include "admin/url_parts.hpp"
#include "common/spawn.hpp"
#include "common/text.hpp"
#include "crypto/digest.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace vesk {

namespace asio = boost::asio;
namespace http = web::http;

namespace {
// The slot count given to the password checker.
constexpr std::size_t bcryptSlots = 4;
}

// The clean-up task's state: shared by the task and its admin, so that either may end first.
struct admin::cleanup {
  cleanup(asio::any_io_executor ex, std::shared_ptr<tables> t) : timer(ex), tabs(std::move(t)) {}
  asio::steady_timer timer;
  std::shared_ptr<tables> tabs;
  bool stopped = false;
};

// Sweeps both tables at a fixed period, sessions first, for as long as the admin lives.
asio::awaitable<void> admin::cleanupLoop(std::shared_ptr<cleanup> c,
                                         std::chrono::milliseconds period) {
  // Deadlines are added from the start time, so sweep time adds no drift; a late wake-up can leave
  // the next deadline already past, and that wait ends at once.
  auto next = std::chrono::steady_clock::now();
  while (!c->stopped) {
    next += period;
    c->timer.expires_at(next);
    // as_tuple turns the destructor's cancel into a returned error rather than a throw; the
    // stopped check then ends the loop.
    co_await c->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (c->stopped) {
      break;
    }
    c->tabs->sessions.gc();
    c->tabs->logins.gc();
  }
}

// Paths are compared exactly, and only /login is reachable without a session.
admin::route const admin::routes_[] = {
    {"/login", &admin::handleLogin, false},
    {"/api/logout", &admin::handleLogout, true},
    {"/api/tunnels", &admin::handleTunnels, true},
    {"/api/disconnect", &admin::handleDisconnect, true},
    {"/api/rename", &admin::handleRename, true},
    {"/api/reserved", &admin::handleReserved, true},
};

admin::admin(privateTag, server& srv, std::string host, std::string passwordHash,
             asio::any_io_executor ex, adminSettings s)
    : srv_(srv),
      host_(lowerASCII(host)),
      passwordHash_(std::move(passwordHash)),
      settings_(std::move(s)),
      ex_(std::move(ex)),
      tables_(std::make_shared<tables>(settings_.now)),
      checker_(std::make_unique<dash::passwordChecker>(ex_, bcryptSlots)) {}

admin::~admin() {
  if (cleanup_) {
    cleanup_->stopped = true;
    cleanup_->timer.cancel();
  }
}

result<std::unique_ptr<admin>> newAdmin(server& srv, std::string dashboardHost,
                                        std::string passwordHash, asio::any_io_executor ex,
                                        adminSettings s) {
  if (!dash::acceptedHashForm(passwordHash)) {
    return fail(errBadHash);
  }
  auto a = std::make_unique<admin>(admin::privateTag{}, srv, std::move(dashboardHost),
                                   std::move(passwordHash), ex, std::move(s));
  // Created after the admin so that it can share the admin's tables pointer.
  a->cleanup_ = std::make_shared<admin::cleanup>(ex, a->tables_);
  spawnTask(ex, admin::cleanupLoop(a->cleanup_, a->settings_.cleanupPeriod), "admin clean-up");
  return a;
}

asio::awaitable<void> admin::serve(web::exchange& ex) {
  answer out;
  dash::setSecurityHeaders(out.res);
  co_await dispatch(ex, out);
  web::response res = std::move(out.res);
  co_await ex.reply(std::move(res));
}  // a bcrypt slot held in `out` is given back here, after the answer is written

asio::awaitable<void> admin::dispatch(web::exchange& ex, answer& out) {
  auto const parts = dash::splitTarget(ex.target());
  auto decoded = dash::decodePath(parts.path);
  if (!decoded) {
    dash::writePlain(out.res, http::status::bad_request, "400 Bad Request");
    co_return;
  }
  out.path = dash::cleanPath(*decoded);
  // E.g. a path that cleans to "/login" but was sent otherwise gets a 301 to the escaped clean
  // path, with any query kept.
  if (out.path != *decoded) {
    std::string location = dash::escapePath(out.path);
    if (!parts.query.empty()) {
      location += "?" + std::string(parts.query);
    }
    dash::redirect(out.res, http::status::moved_permanently, location);
    co_return;
  }
  for (auto const& r : routes_) {
    if (r.path != out.path) {
      continue;
    }
    // requireAuth has already written the 401 or 403, so the handler is skipped.
    if (r.guarded && !requireAuth(ex, out)) {
      co_return;
    }
    co_await (this->*r.run)(ex, out);
    co_return;
  }
  co_await handleRoot(ex, out);
}

bool admin::requireAuth(web::exchange& ex, answer& out) {
  auto const& h = ex.header();
  // The lookup yields the session's CSRF token; no session gives 401 before the origin is checked.
  auto csrf = tables_->sessions.lookup(dash::sessionToken(h));
  if (!csrf) {
    dash::writeError(out.res, http::status::unauthorized, "not authenticated");
    return false;
  }
  if (!dash::sameOrigin(h)) {
    dash::writeError(out.res, http::status::forbidden, "bad origin");
    return false;
  }
  std::string_view const method = h.method_string();
  // Only GET and HEAD skip the token check; a missing header compares as an empty view, which
  // constantTimeEqual must refuse against the session's token.
  if (method != "GET" && method != "HEAD") {
    auto it = h.find(dash::csrfHeader);
    std::string_view const sent =
        it == h.end() ? std::string_view{} : std::string_view(it->value());
    if (!crypto::constantTimeEqual(sent, *csrf)) {
      dash::writeError(out.res, http::status::forbidden, "bad csrf token");
      return false;
    }
  }
  return true;
}

}  // namespace vesk
