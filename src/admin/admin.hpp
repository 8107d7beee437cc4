#pragma once
// The management dashboard on its own host: sign-in with one bcrypt password, the dashboard
// page and the JSON API behind it. One admin lives as long as the server; serve() runs for many
// requests at once on the server's event-loop thread. It owns the session store, the sign-in
// limiter, the bcrypt worker pool and the clean-up task; destroy it only on that thread or
// after the event loop has stopped.

#include "admin/clock.hpp"
#include "admin/login_limiter.hpp"
#include "admin/session_store.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "server/server.hpp"
#include "web/http_server.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vesk {

namespace dash {
class passwordChecker;
struct answer;
}  // namespace dash

// The dashboard's clock and time-outs; the defaults are the real values, tests shrink them.
struct adminSettings {
  monoClock now = steadyNow;
  std::chrono::milliseconds cleanupPeriod{600000};
  std::chrono::milliseconds slotWait{2000};    // longest wait for a bcrypt slot
  std::chrono::milliseconds pingCutoff{1500};  // an RTT not known by then shows -1
};

inline constexpr char errBadHash[] =
    "ADMIN_PASSWORD_HASH is not a valid bcrypt hash (generate with: vesk hashpw)";

class admin final : public web::httpHandler {
  struct privateTag {};

 public:
  admin(privateTag, server& srv, std::string host, std::string passwordHash,
        boost::asio::any_io_executor ex, adminSettings s);
  ~admin() override;
  admin(admin const&) = delete;
  admin& operator=(admin const&) = delete;

  boost::asio::awaitable<void> serve(web::exchange& ex) override;

  std::string const& host() const { return host_; }
  sessionStore& sessions() { return tables_->sessions; }
  loginLimiter& logins() { return tables_->logins; }

 private:
  friend result<std::unique_ptr<admin>> newAdmin(server&, std::string, std::string,
                                                 boost::asio::any_io_executor, adminSettings);
  using answer = dash::answer;
  using handler = boost::asio::awaitable<void> (admin::*)(web::exchange&, answer&);
  struct route {
    std::string_view path;
    handler run;
    bool guarded;  // behind requireAuth
  };
  static route const routes_[];

  // The tables are shared with the clean-up task, which may outlive this object by a moment.
  struct tables {
    explicit tables(monoClock now) : sessions(now), logins(now) {}
    sessionStore sessions;
    loginLimiter logins;
  };
  struct cleanup;
  static boost::asio::awaitable<void> cleanupLoop(std::shared_ptr<cleanup> c,
                                                  std::chrono::milliseconds period);

  boost::asio::awaitable<void> dispatch(web::exchange& ex, answer& out);
  bool requireAuth(web::exchange& ex, answer& out);
  boost::asio::awaitable<bool> decodeJSON(web::exchange& ex, answer& out,
                                          std::span<jsonField const> fields);

  // Sign-in and sign-out (sign_in.cpp).
  boost::asio::awaitable<void> handleRoot(web::exchange& ex, answer& out);
  boost::asio::awaitable<void> handleLogin(web::exchange& ex, answer& out);
  boost::asio::awaitable<void> handleLogout(web::exchange& ex, answer& out);
  boost::asio::awaitable<void> checkPassword(std::string const& address, std::string password,
                                             answer& out);
  void showLogin(answer& out, web::http::status status, std::string error);

  // The JSON API (api.cpp).
  boost::asio::awaitable<void> handleTunnels(web::exchange& ex, answer& out);
  boost::asio::awaitable<void> handleDisconnect(web::exchange& ex, answer& out);
  boost::asio::awaitable<void> handleRename(web::exchange& ex, answer& out);
  boost::asio::awaitable<void> handleReserved(web::exchange& ex, answer& out);

  server& srv_;
  std::string const host_;
  std::string const passwordHash_;
  adminSettings const settings_;
  boost::asio::any_io_executor ex_;
  std::shared_ptr<tables> tables_;
  std::unique_ptr<dash::passwordChecker> checker_;
  std::shared_ptr<cleanup> cleanup_;
};

// Checks the hash form, builds the dashboard for `dashboardHost` (lower-cased) and starts its
// clean-up task on `ex`, the server's event loop. The only failure is errBadHash.
result<std::unique_ptr<admin>> newAdmin(server& srv, std::string dashboardHost,
                                        std::string passwordHash, boost::asio::any_io_executor ex,
                                        adminSettings s = {});

}  // namespace vesk
