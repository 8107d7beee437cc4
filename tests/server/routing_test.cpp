/*
 * Checks how the public router answers by sending real HTTP requests over loopback to the router,
 * served on a port the system picks. publicEdge builds a server whose registry holds one client
 * for "app". Each case in the table is fetched on its own connection, and the test compares
 * status, body, headers and the client's request counter. A second test plugs stub handlers in as
 * the dashboard and the proxy to see which requests reach them. A third test checks subdomainOf on
 * its own.
 */
#include "server/routing.hpp"

#include "common/spawn.hpp"
#include "support/run_under_deadline.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <filesystem>
#include <map>

namespace vesk {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto ioToken = asio::as_tuple(asio::use_awaitable);

using answer = http::response<http::string_body>;

// Stands in for the dashboard or the reverse proxy: answers with a fixed status and its name.
class stubHandler final : public web::httpHandler {
 public:
  stubHandler(http::status status, std::string name) : status_(status), name_(std::move(name)) {}
  asio::awaitable<void> serve(web::exchange& ex) override {
    // served counts calls, so a test can tell which handler a request reached.
    ++served;
    // 11 is HTTP/1.1 in Beast's version encoding.
    web::response res{status_, 11};
    res.body() = name_;
    co_await ex.reply(std::move(res));
  }
  int served = 0;

 private:
  http::status status_;
  std::string name_;
};

// A server whose registry holds one live client serving "app", and its public listener.
struct publicEdge {
  // The check cases below expect www and admin from this name list to count as taken, so they
  // answer 200.
  publicEdge()
      : srv("example.com", "token", 200, {"www", "tunnel", "admin"},
            std::filesystem::temp_directory_path() / "vesk-routing-test" / "reserved.json") {
    app->id = "0123456789abcdef";
    app->subdomains = {"app"};
    app->closedProbe = [] { return false; };
    (void)srv.reg.add(app);
  }
  server srv;
  std::shared_ptr<tunnelClient> app = std::make_shared<tunnelClient>();
};

asio::awaitable<void> serveRouter(tcp::acceptor& listener, web::httpHandler& router) {
  co_await web::serveHTTP(listener, router, web::httpTimeouts{}, "http accept");
}

struct request {
  std::string target;
  std::string host;
  std::map<std::string, std::string> extra;
  http::verb method = http::verb::get;
};

// Opens a fresh connection for each request. The 3s deadline covers connect, write and read
// together, and because use_awaitable is used without as_tuple, any error throws out of the
// coroutine.
asio::awaitable<answer> fetch(tcp::endpoint to, request const& r) {
  beast::tcp_stream stream{co_await asio::this_coro::executor};
  stream.expires_after(3s);
  co_await stream.async_connect(to, asio::use_awaitable);
  // An empty body, so only the request line and the headers set below go out.
  http::request<http::empty_body> req{r.method, r.target, 11};
  req.set(http::field::host, r.host);
  for (auto const& [k, v] : r.extra) {
    req.set(k, v);
  }
  co_await http::async_write(stream, req, asio::use_awaitable);
  beast::flat_buffer buffer;
  answer res;
  co_await http::async_read(stream, buffer, res, asio::use_awaitable);
  co_return res;
}

struct routeCase {
  std::string name;
  request req;
  unsigned status;
  std::string body;
};

// The page expected for the base domain and for www, with the domain name embedded in it.
std::string const landing =
    "<!doctype html><title>example.com</title><h1>\u26a1 example.com</h1>"
    "<p>vesk edge server is running.</p>";

// Expected answers. The check path /__vesk/ask gives 200 and an empty body when the first domain
// value, matched case-insensitively and percent-decoded, is a held or reserved name one label
// under the domain; otherwise it gives 404 "unknown domain". A non-empty X-Forwarded-For gets a
// plain 404. Other paths, even /__vesk/ask/, route by Host with case and port ignored: base or www
// gives the landing page, deeper or foreign names give unknown host, and an unheld label gives no
// active tunnel.
std::vector<routeCase> routeCases() {
  return {
      {"check: held name, mixed case", {"/__vesk/ask?domain=App.Example.COM", "example.com"}, 200,
       ""},
      {"check: any Host, any method",
       {"/__vesk/ask?domain=app.example.com", "app.example.com", {}, http::verb::post}, 200, ""},
      {"check: forwarded", {"/__vesk/ask?domain=app.example.com", "example.com",
                            {{"X-Forwarded-For", "203.0.113.9"}}},
       404, "404 page not found\n"},
      {"check: empty X-Forwarded-For", {"/__vesk/ask?domain=app.example.com", "example.com",
                                        {{"X-Forwarded-For", ""}}},
       200, ""},
      {"check: www reserved", {"/__vesk/ask?domain=www.example.com", "x"}, 200, ""},
      {"check: admin reserved", {"/__vesk/ask?domain=ADMIN.example.com", "x"}, 200, ""},
      {"check: first value counts", {"/__vesk/ask?domain=app.example.com&domain=zz", "x"}, 200, ""},
      {"check: encoded", {"/__vesk/ask?domain=app%2Eexample.com", "x"}, 200, ""},
      {"check: no parameter", {"/__vesk/ask", "example.com"}, 404, "unknown domain\n"},
      {"check: base domain", {"/__vesk/ask?domain=example.com", "example.com"}, 404,
       "unknown domain\n"},
      {"check: with a port", {"/__vesk/ask?domain=app.example.com:443", "x"}, 404,
       "unknown domain\n"},
      {"check: nobody holds it", {"/__vesk/ask?domain=ghost.example.com", "x"}, 404,
       "unknown domain\n"},
      {"check: two levels", {"/__vesk/ask?domain=a.app.example.com", "x"}, 404,
       "unknown domain\n"},
      {"not the check path", {"/__vesk/ask/?domain=app.example.com", "example.com"}, 200, landing},
      {"landing: with a port", {"/", "example.com:8080"}, 200, landing},
      {"landing: www any case", {"/x?y=1", "WWW.Example.Com"}, 200, landing},
      {"landing: www with a port", {"/", "www.example.com:80"}, 200, landing},
      {"two levels under the domain", {"/", "a.b.example.com"}, 404, "404 \u2014 unknown host\n"},
      {"another domain", {"/", "example.org"}, 404, "404 \u2014 unknown host\n"},
      {"suffix without a dot", {"/", "myexample.com"}, 404, "404 \u2014 unknown host\n"},
      {"domain inside a longer name", {"/", "app.example.com.evil.net"}, 404,
       "404 \u2014 unknown host\n"},
      {"no tunnel", {"/", "ghost.example.com"}, 404,
       "404 \u2014 no active tunnel for ghost.example.com\n"},
      {"no tunnel: host lower-cased, port dropped", {"/", "Ghost.Example.com:8080"}, 404,
       "404 \u2014 no active tunnel for ghost.example.com\n"},
      {"dashboard disabled", {"/", "admin.example.com"}, 404,
       "404 \u2014 no active tunnel for admin.example.com\n"},
      {"held name without a proxy", {"/", "App.Example.com:8080"}, 502,
       "502 \u2014 tunnel for App.Example.com:8080 is not responding\n"},
  };
}

asio::awaitable<void> answersEach(publicEdge& e, publicRouter& router) {
  // Port 0 lets the system pick a free port; local_endpoint then hands it to fetch.
  tcp::acceptor listener{co_await asio::this_coro::executor,
                         {asio::ip::make_address("127.0.0.1"), 0}};
  spawnTask(listener.get_executor(), serveRouter(listener, router), "http");
  for (auto const& c : routeCases()) {
    SCOPED_TRACE(c.name);
    // Takes a snapshot of the counter so that each case checks only its own effect on it.
    auto const before = e.app->requests.load();
    auto res = co_await fetch(listener.local_endpoint(), c.req);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), c.body);
    // Content-Length must match the body size exactly for every case.
    EXPECT_EQ(res[http::field::content_length], std::to_string(c.body.size()));
    // Every 404 must be plain text with nosniff, whichever routing branch produced it.
    if (c.status == 404) {
      EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
      EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
    }
    if (c.body == landing) {
      EXPECT_EQ(res[http::field::content_type], "text/html; charset=utf-8");
    }
    // Only a request routed to the client counts, also when its forwarding fails.
    EXPECT_EQ(e.app->requests.load() - before, c.status == 502 ? 1 : 0);
  }
  // Closing the acceptor cancels any accept still pending in the spawned server task.
  listener.close();
}

TEST(routing, answersWhatNeedsNoForwarding) {
  publicEdge e;
  // With no dashboard and no proxy, held names end in 502 and the admin host in "no active
  // tunnel".
  publicRouter router{e.srv, nullptr, "admin.example.com", nullptr};
  test::runUnderDeadline(answersEach(e, router));
}

asio::awaitable<void> handsOn(publicEdge& e, publicRouter& router, stubHandler& dashboard,
                             stubHandler& proxy) {
  tcp::acceptor listener{co_await asio::this_coro::executor,
                         {asio::ip::make_address("127.0.0.1"), 0}};
  spawnTask(listener.get_executor(), serveRouter(listener, router), "http");
  auto const to = listener.local_endpoint();

  // Mixed case and a port in Host still match the dashboard host.
  request const admin{"/login", "Admin.Example.com:443"};
  auto res = co_await fetch(to, admin);
  EXPECT_EQ(res.body(), "dashboard");
  // The check endpoint comes first, whatever the Host.
  request const check{"/__vesk/ask?domain=admin.example.com", "admin.example.com"};
  res = co_await fetch(to, check);
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), "");
  // The count is still 1: the check request sent with the admin Host never reached the dashboard.
  EXPECT_EQ(dashboard.served, 1);

  request const app{"/some/path?q=1", "APP.example.com"};
  for (int i = 0; i < 2; ++i) {
    res = co_await fetch(to, app);
    EXPECT_EQ(res.body(), "proxy failed");
  }
  EXPECT_EQ(proxy.served, 2);
  // The stub proxy never touches the client, so a count of 2 shows the router itself counts each
  // held-name request it hands on.
  EXPECT_EQ(e.app->requests.load(), 2);
  listener.close();
}

TEST(routing, handsTheDashboardHostAndHeldNamesOn) {
  publicEdge e;
  stubHandler dashboard{http::status::ok, "dashboard"};
  stubHandler proxy{http::status::bad_gateway, "proxy failed"};
  // The stubs answer 200 and 502 with different bodies, so each reply shows which handler produced
  // it.
  publicRouter router{e.srv, &dashboard, "admin.example.com", &proxy};
  test::runUnderDeadline(handsOn(e, router, dashboard, proxy));
}

// subdomainOf is expected to return the one label before ".domain" exactly as written. It returns
// nothing for the domain itself, an empty label, deeper names, another domain, or a name that only
// ends with the domain text.
TEST(routing, subdomainOf) {
  struct {
    std::string host;
    std::optional<std::string> want;
  } const cases[] = {
      {"app.example.com", "app"},
      {"APP.example.com", "APP"},  // callers lower-case
      {"a_b.example.com", "a_b"},  // the registry decides, not the label rule
      {"example.com", std::nullopt},
      {".example.com", std::nullopt},
      {"a.b.example.com", std::nullopt},
      {"xexample.com", std::nullopt},
      {"app.example.org", std::nullopt},
      {"", std::nullopt},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(subdomainOf(c.host, "example.com"), c.want) << c.host;
  }
}

}  // namespace
}  // namespace vesk
