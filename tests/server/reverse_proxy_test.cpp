// The reverse proxy between a real public listener and a home side that speaks HTTP over the
// tunnel's streams: header rewriting, the response header time-out, the retry of a reused
// stream, and a public client that leaves while its request waits.

#include "server/reverse_proxy.hpp"
#include "server/routing.hpp"

#include "common/spawn.hpp"
#include "tunnel_rig.hpp"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <memory>
#include <string>
#include <vector>

namespace vesk {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using test::require;

constexpr auto ioToken = asio::as_tuple(use_awaitable);

awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(ioToken);
}

// What the home side saw, shared with its tasks (which may outlive a failed test's frame).
struct homeLog {
  std::vector<http::request<http::string_body>> requests;
  int streams = 0;
  bool sawEnd = false;  // a stream ended (EOF or reset) while the home side waited on it
};

enum class homeMode {
  echo,          // answers every request with its method, target and a few headers
  silent,        // reads the request and never answers
  firstOnlyOnce,  // on the first stream: answers one request, then drops the stream unanswered
  garbage         // answers every request with bytes that are not HTTP and keeps the stream open
};

awaitable<void> serveHome(mux::stream s, int index, homeMode mode, std::shared_ptr<homeLog> log) {
  beast::flat_buffer buf;
  for (int n = 0;; ++n) {
    http::request<http::string_body> req;
    auto [ec, got] = co_await http::async_read(s, buf, req, ioToken);
    if (ec) {
      log->sawEnd = true;
      break;
    }
    log->requests.push_back(req);
    if (mode == homeMode::silent) {
      continue;
    }
    if (mode == homeMode::garbage) {
      std::string const junk = "\x16\x03\x01 this is not HTTP\r\n\r\n";
      co_await asio::async_write(s, asio::buffer(junk), ioToken);
      continue;
    }
    if (mode == homeMode::firstOnlyOnce && index == 0 && n == 1) {
      break;
    }
    http::response<http::string_body> res{http::status::ok, 11};
    res.set("X-Secret", "hidden");
    res.set(http::field::connection, "X-Secret");
    res.set(http::field::keep_alive, "timeout=5");
    res.body() = std::string(req.method_string()) + " " + std::string(req.target()) + " #" +
                 std::to_string(index);
    if (!req.body().empty()) {
      res.body() += " " + req.body();
    }
    if (req.count("X-Chunked-Answer") > 0) {
      res.chunked(true);
    } else {
      res.prepare_payload();
    }
    auto [wec, w] = co_await http::async_write(s, res, ioToken);
    if (wec) {
      break;
    }
  }
  s.close();
}

awaitable<void> homeLoop(std::shared_ptr<mux::session> home, homeMode mode,
                         std::shared_ptr<homeLog> log) {
  for (int index = 0;; ++index) {
    auto [ec, s] = co_await home->acceptStream();
    if (ec) {
      co_return;
    }
    auto line = co_await protocol::readLine(s);
    if (!line) {
      s.close();
      continue;
    }
    ++log->streams;
    spawnTask(s.get_executor(), serveHome(s, index, mode, log), "home stream");
  }
}

awaitable<void> serveAll(tcp::acceptor& listener, web::httpHandler& h) {
  co_await web::serveHTTP(listener, h, web::httpTimeouts{}, "test http");
}

// The public listener with the router and the proxy in front of one tunnel client.
struct proxyRig {
  proxyRig(asio::any_io_executor ex, homeMode mode, transportSettings ts = {})
      : tunnel(ex),
        pool(
            ex, [this](std::string a) { return dialTunnel(tunnel.srv, std::move(a)); }, ts),
        proxy(pool),
        router(tunnel.srv, nullptr, "admin.example.test", &proxy),
        listener(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        log(std::make_shared<homeLog>()) {
    spawnTask(ex, serveAll(listener, router), "test listener");
    spawnTask(ex, homeLoop(tunnel.pair.client, mode, log), "home loop");
  }

  awaitable<tcp::socket> connect() {
    tcp::socket s(listener.get_executor());
    co_await s.async_connect(listener.local_endpoint(), use_awaitable);
    co_return s;
  }

  // Ends everything that runs on the rig before it goes away.
  awaitable<void> shutdown() {
    boost::system::error_code ignored;
    listener.close(ignored);
    tunnel.pair.client->close();
    tunnel.pair.server->close();
    co_await pause(std::chrono::milliseconds{100});
  }

  test::tunnelRig tunnel;
  streamPool pool;
  reverseProxy proxy;
  publicRouter router;
  tcp::acceptor listener;
  std::shared_ptr<homeLog> log;
};

awaitable<http::response<http::string_body>> exchange(tcp::socket& s, beast::flat_buffer& buf,
                                                      std::string raw) {
  co_await asio::async_write(s, asio::buffer(raw), use_awaitable);
  http::response<http::string_body> res;
  auto [ec, n] = co_await http::async_read(s, buf, res, ioToken);
  require(!ec, "read the public response: " + ec.message());
  co_return res;
}

awaitable<void> rewritesHeaders() {
  proxyRig rig(co_await asio::this_coro::executor, homeMode::echo);
  auto pub = co_await rig.connect();
  beast::flat_buffer buf;
  auto res = co_await exchange(pub, buf,
                               "GET /p?q=1 HTTP/1.1\r\n"
                               "Host: App.Example.Test:8443\r\n"
                               "Connection: keep-alive, X-Drop\r\n"
                               "X-Drop: 1\r\n"
                               "Keep-Alive: timeout=5\r\n"
                               "Proxy-Authorization: Basic eDp5\r\n"
                               "Te: trailers, deflate\r\n"
                               "X-Forwarded-For: 203.0.113.9\r\n"
                               "X-Forwarded-For: 198.51.100.7\r\n"
                               "X-Kept: yes\r\n"
                               "\r\n");
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "GET /p?q=1 #0");
  EXPECT_EQ(res.count("X-Secret"), 0u);
  EXPECT_EQ(res.count(http::field::keep_alive), 0u);
  require(rig.log->requests.size() == 1, "one request at home");
  auto const& seen = rig.log->requests[0];
  EXPECT_EQ(seen[http::field::host], "App.Example.Test:8443");
  EXPECT_EQ(seen.count("X-Drop"), 0u);
  EXPECT_EQ(seen.count(http::field::keep_alive), 0u);
  EXPECT_EQ(seen.count(http::field::proxy_authorization), 0u);
  EXPECT_EQ(seen[http::field::te], "trailers");
  EXPECT_EQ(seen["X-Forwarded-For"], "203.0.113.9, 198.51.100.7, 127.0.0.1");
  EXPECT_EQ(seen["X-Kept"], "yes");
  EXPECT_EQ(rig.tunnel.c->requests.load(), 1);
  pub.close();
  co_await rig.shutdown();
}

TEST(reverseProxy, rewritesHopByHopHeadersAndForwardedFor) {
  test::runUnderDeadline(rewritesHeaders());
}

// Bodies of unknown length pass chunk by chunk in both directions, and the connection stays
// usable for the next request.
awaitable<void> chunkedBothWays() {
  proxyRig rig(co_await asio::this_coro::executor, homeMode::echo);
  auto pub = co_await rig.connect();
  beast::flat_buffer buf;
  auto res = co_await exchange(pub, buf,
                               "POST /up HTTP/1.1\r\nHost: app.example.test\r\n"
                               "Transfer-Encoding: chunked\r\nX-Chunked-Answer: 1\r\n\r\n"
                               "5\r\nhello\r\n1;ext=1\r\n \r\n6\r\nworld!\r\n0\r\n\r\n");
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_TRUE(res.chunked());
  EXPECT_EQ(res.body(), "POST /up #0 hello world!");
  auto next = co_await exchange(pub, buf, "GET /next HTTP/1.1\r\nHost: app.example.test\r\n\r\n");
  EXPECT_EQ(next.body(), "GET /next #0");
  require(rig.log->requests.size() == 2, "two requests at home");
  EXPECT_EQ(rig.log->requests[0].body(), "hello world!");
  pub.close();
  co_await rig.shutdown();
}

TEST(reverseProxy, passesChunkedBodiesBothWays) {
  test::runUnderDeadline(chunkedBothWays());
}

awaitable<void> headerTimeout() {
  transportSettings ts;
  ts.responseHeaderTimeout = std::chrono::milliseconds{200};
  proxyRig rig(co_await asio::this_coro::executor, homeMode::silent, ts);
  auto pub = co_await rig.connect();
  beast::flat_buffer buf;
  auto res = co_await exchange(pub, buf, "GET / HTTP/1.1\r\nHost: app.example.test\r\n\r\n");
  EXPECT_EQ(res.result_int(), 502);
  EXPECT_EQ(res.body(), "502 \u2014 tunnel for app.example.test is not responding\n");
  co_await pause(std::chrono::milliseconds{50});
  EXPECT_EQ(rig.tunnel.c->activeStreams.load(), 0);  // the silent stream is not pooled
  pub.close();
  co_await rig.shutdown();
}

TEST(reverseProxy, answers502WhenTheResponseHeaderIsLate) {
  test::runUnderDeadline(headerTimeout());
}

// A home side that answers garbage gives 502, and its stream is closed rather than pooled, so
// nothing is left open once the public client is gone.
awaitable<void> garbageAnswer() {
  proxyRig rig(co_await asio::this_coro::executor, homeMode::garbage);
  auto pub = co_await rig.connect();
  beast::flat_buffer buf;
  for (int i = 0; i < 2; ++i) {
    auto res = co_await exchange(pub, buf, "GET / HTTP/1.1\r\nHost: app.example.test\r\n\r\n");
    EXPECT_EQ(res.result_int(), 502);
    EXPECT_EQ(res.body(), "502 \u2014 tunnel for app.example.test is not responding\n");
  }
  EXPECT_EQ(rig.tunnel.c->requests.load(), 2);
  for (int i = 0; i < 100 && rig.tunnel.c->activeStreams.load() != 0; ++i) {
    co_await pause(std::chrono::milliseconds{10});
  }
  EXPECT_EQ(rig.tunnel.c->activeStreams.load(), 0);
  pub.close();
  co_await rig.shutdown();
}

TEST(reverseProxy, answers502ToAGarbageAnswerAndClosesTheStream) {
  test::runUnderDeadline(garbageAnswer());
}

// The second request goes out on the pooled stream, which the home side drops unanswered: a GET
// is sent again on a fresh stream; a POST is not, since the application may have acted on it.
awaitable<void> retriesReusedStream(std::string method, int wantStatus, std::string wantBody) {
  proxyRig rig(co_await asio::this_coro::executor, homeMode::firstOnlyOnce);
  auto pub = co_await rig.connect();
  beast::flat_buffer buf;
  auto first = co_await exchange(pub, buf, "GET /a HTTP/1.1\r\nHost: app.example.test\r\n\r\n");
  EXPECT_EQ(first.body(), "GET /a #0");
  auto second = co_await exchange(
      pub, buf, method + " /b HTTP/1.1\r\nHost: app.example.test\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(second.result_int(), wantStatus);
  EXPECT_EQ(second.body(), wantBody);
  EXPECT_EQ(rig.tunnel.c->requests.load(), 2);
  pub.close();
  co_await rig.shutdown();
}

TEST(reverseProxy, retriesAnIdempotentRequestOnAFreshStream) {
  test::runUnderDeadline(retriesReusedStream("GET", 200, "GET /b #1"));
}

TEST(reverseProxy, doesNotRetryAPost) {
  test::runUnderDeadline(retriesReusedStream(
      "POST", 502, "502 \u2014 tunnel for app.example.test is not responding\n"));
}

// A public client that leaves while its request waits for an answer (a long poll) takes the
// tunnel stream with it.
awaitable<void> clientLeaves() {
  proxyRig rig(co_await asio::this_coro::executor, homeMode::silent);
  auto pub = co_await rig.connect();
  std::string const raw = "GET /poll HTTP/1.1\r\nHost: app.example.test\r\n\r\n";
  co_await asio::async_write(pub, asio::buffer(raw), use_awaitable);
  for (int i = 0; i < 100 && rig.log->requests.empty(); ++i) {
    co_await pause(std::chrono::milliseconds{10});
  }
  require(rig.log->requests.size() == 1, "the request reached home");
  EXPECT_EQ(rig.tunnel.c->activeStreams.load(), 1);
  pub.close();
  for (int i = 0; i < 100 && !rig.log->sawEnd; ++i) {
    co_await pause(std::chrono::milliseconds{10});
  }
  EXPECT_TRUE(rig.log->sawEnd);
  EXPECT_EQ(rig.tunnel.c->activeStreams.load(), 0);
  co_await rig.shutdown();
}

TEST(reverseProxy, aLeavingClientClosesItsStream) {
  test::runUnderDeadline(clientLeaves());
}

TEST(proxyHeaders, upgradeTypeNeedsConnectionUpgrade) {
  struct upgradeCase {
    std::string connection;
    std::string upgrade;
    std::string want;
  };
  std::vector<upgradeCase> const cases = {
      {"Upgrade", "websocket", "websocket"},
      {"keep-alive, UPGRADE", "WebSocket", "WebSocket"},
      {"keep-alive", "websocket", ""},
      {"", "websocket", ""},
  };
  for (auto const& tc : cases) {
    http::fields f;
    if (!tc.connection.empty()) {
      f.set(http::field::connection, tc.connection);
    }
    f.set(http::field::upgrade, tc.upgrade);
    EXPECT_EQ(upgradeType(f), tc.want) << tc.connection;
  }
}

}  // namespace
}  // namespace vesk
