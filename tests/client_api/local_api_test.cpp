// The local API over a real loopback listener: the guard, the routes and their answers, an add
// that goes through to a scripted tunnel server, and the commands' HTTP client against it.

#include "client_api/local_api.hpp"

#include "client_api/api_call.hpp"
#include "support/raw_peer.hpp"
#include "support/log_capture.hpp"
#include "support/run_under_deadline.hpp"
#include "protocol/stream_io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>


namespace vesk::client_api {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;
using asio::ip::tcp;
using test::require;
using namespace std::chrono_literals;

// Holds the fields of one parsed HTTP answer that the route cases compare; nosniff holds the
// X-Content-Type-Options value and is empty when that header is absent.
struct rawAnswer {
  unsigned status = 0;
  std::string contentType;
  std::string nosniff;
  std::string body;
};

// Sends the request bytes as they are and reads one answer.
awaitable<rawAnswer> rawRequest(std::string address, std::string request, bool head = false) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s{ex};
  auto colon = address.rfind(':');
  tcp::endpoint ep{asio::ip::make_address(address.substr(0, colon)),
                   static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))};
  co_await s.async_connect(ep, asio::use_awaitable);
  co_await asio::async_write(s, asio::buffer(request), asio::use_awaitable);
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // An answer to HEAD announces a length but carries no body, so the parser must skip the body or
  // it would wait for bytes that never arrive.
  parser.skip(head);
  co_await http::async_read(s, buf, parser, asio::use_awaitable);
  auto const& res = parser.get();
  co_return rawAnswer{res.result_int(), std::string(res[http::field::content_type]),
                      std::string(res["X-Content-Type-Options"]), res.body()};
}

std::string request(std::string const& method, std::string const& target, std::string const& host,
                    std::string const& extra = "", std::string const& body = "") {
  // Content-Length is always sent, as 0 when there is no body, and any extra headers must already
  // end in CRLF.
  return method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

constexpr char jsonType[] = "application/json; charset=utf-8";
constexpr char textType[] = "text/plain; charset=utf-8";

awaitable<void> routesAndGuard() {
  auto ex = co_await asio::this_coro::executor;
  // The third field is the state path; it is empty here, and the status answer then reports
  // persistent as false.
  client::clientState st{{{"app", "127.0.0.1:3000"}}, "vps:7000", "", {}};
  test::logCapture log;
  // Port 0 lets the system pick a free port; the returned address carries the real port, which is
  // why it must differ from the requested one.
  auto bound = serveClientAPI(ex, st, "127.0.0.1:0");
  require(bool(bound), "API not started");
  EXPECT_NE(log.text().find("local API on http://" + *bound + " (vesk ls / add / rm)\n"),
            std::string::npos);
  EXPECT_NE(*bound, "127.0.0.1:0");
  test::logCapture quiet;
  // The client is not connected yet, so the tunnel's url is empty, and the JSON answer ends in a
  // newline.
  std::string const status =
      "{\"connected\":false,\"server\":\"vps:7000\",\"persistent\":false,\"tunnels\":"
      "[{\"subdomain\":\"app\",\"target\":\"127.0.0.1:3000\",\"url\":\"\"}]}\n";
  struct routeCase {
    std::string name;
    std::string request;
    unsigned status;
    std::string type;
    std::string body;
    bool head = false;
  };
  // The host is checked before the method and the path, so a foreign host gets 403 even for an
  // unknown path. The body is read only up to a cap, and only its leading value counts. A
  // 20000-character name is cut off and fails, while a short object followed by 20000 spaces
  // parses and reaches the connection check. Unknown members are refused, member names match
  // case-insensitively, and text after the object is ignored. A delete without a name quotes the
  // empty name in its error.
  std::vector<routeCase> const cases = {
      {"status", request("GET", "/tunnels", "localhost:1"), 200, jsonType, status},
      {"evil host", request("GET", "/tunnels", "evil.com"), 403, textType, "forbidden host\n"},
      {"evil host, other path", request("GET", "/x", "evil.com"), 403, textType,
       "forbidden host\n"},
      {"absolute target", request("GET", "http://evil.com/tunnels", "localhost"), 403, textType,
       "forbidden host\n"},
      {"origin", request("GET", "/tunnels", "127.0.0.1", "Origin: http://127.0.0.1:4040\r\n"),
       403, textType, "forbidden origin\n"},
      {"put", request("PUT", "/tunnels", "localhost"), 405, jsonType,
       "{\"error\":\"unsupported method\"}\n"},
      {"head", request("HEAD", "/tunnels", "localhost"), 405, jsonType, "", true},
      {"trailing slash", request("GET", "/tunnels/", "localhost"), 404, textType,
       "404 page not found\n"},
      {"root", request("GET", "/", "localhost"), 404, textType, "404 page not found\n"},
      {"unknown member", request("POST", "/tunnels", "localhost", "",
                                 R"({"name":"app","target":"3000","x":1})"),
       400, jsonType, "{\"error\":\"bad request body\"}\n"},
      {"empty body", request("POST", "/tunnels", "localhost"), 400, jsonType,
       "{\"error\":\"bad request body\"}\n"},
      {"body too long", request("POST", "/tunnels", "localhost", "", std::string(16385, ' ')),
       400, jsonType, "{\"error\":\"bad request body\"}\n"},
      {"value cut off by the cap",
       request("POST", "/tunnels", "localhost", "",
               R"({"name":")" + std::string(20000, 'a') + R"(","target":"3000"})"),
       400, jsonType, "{\"error\":\"bad request body\"}\n"},
      {"value within the cap, body longer",
       request("POST", "/tunnels", "localhost", "",
               R"({"name":"new","target":"3000"})" + std::string(20000, ' ')),
       400, jsonType, "{\"error\":\"not connected to the tunnel server\"}\n"},
      {"disconnected add",
       request("POST", "/tunnels", "localhost", "", R"({"NAME":"new","Target":"3000"} junk)"),
       400, jsonType, "{\"error\":\"not connected to the tunnel server\"}\n"},
      {"delete without name", request("DELETE", "/tunnels", "localhost"), 400, jsonType,
       "{\"error\":\"no tunnel named \\\"\\\"\"}\n"},
  };
  for (auto const& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = co_await rawRequest(*bound, tc.request, tc.head);
    EXPECT_EQ(got.status, tc.status);
    EXPECT_EQ(got.contentType, tc.type);
    EXPECT_EQ(got.body, tc.body);
    // Only the 403 answers are checked for the nosniff header.
    if (tc.status == 403) {
      EXPECT_EQ(got.nosniff, "nosniff");
    }
  }
}

TEST(localAPI, guardRoutesAndAnswers) { test::runUnderDeadline(routesAndGuard()); }

TEST(localAPI, addressInUseDisablesTheAPI) {
  asio::io_context io;
  // Holding an acceptor on an ephemeral port makes that exact address busy, so serveClientAPI
  // cannot bind; it logs the failure and returns an empty result.
  tcp::acceptor busy{io, tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0}};
  client::clientState st{{}, "vps:7000", "", {}};
  test::logCapture log;
  auto bound = serveClientAPI(io.get_executor(), st,
                              "127.0.0.1:" + std::to_string(busy.local_endpoint().port()));
  EXPECT_FALSE(bound);
  EXPECT_NE(log.text().find("local API disabled: listen tcp 127.0.0.1:"), std::string::npos);
}

// A tunnel server that accepts one add and answers ok.
awaitable<void> acceptOneAdd(std::shared_ptr<mux::session> sess) {
  // Takes the first stream the client opens on the server side of the session pair, expects one
  // control request with op 'add', and answers ok before closing the stream.
  auto [ec, s] = co_await sess->acceptStream();
  require(!ec, ec.message());
  protocol::ctlRequest req;
  auto got = co_await protocol::readCtl(s, req);
  require(got && req.op == "add", "add request expected");
  protocol::ctlReply reply;
  reply.ok = true;
  auto sent = co_await protocol::writeMessage(s, reply);
  s.close();
}

awaitable<void> commandsClient() {
  auto ex = co_await asio::this_coro::executor;
  client::clientState st{{{"app", "127.0.0.1:3000"}}, "vps:7000", "", {}};
  auto pair = test::connectedSessions(ex);
  st.setSession(pair.client, "example.com");
  test::logCapture quiet;
  auto bound = serveClientAPI(ex, st, "127.0.0.1:0");
  require(bool(bound), "API not started");

  // The fake server is spawned before the POST because the add goes through to the tunnel server,
  // and the API answers only after that server replies.
  asio::co_spawn(ex, acceptOneAdd(pair.server), asio::detached);
  std::optional<addRequest> body = addRequest{"  New ", "4000"};
  auto added = co_await apiCallAsync(*bound, "POST", "/tunnels", body);
  require(bool(added), added ? "" : added.error().text);
  EXPECT_TRUE(added->connected);
  EXPECT_GT(added->connectedAt, 0);
  require(added->tunnels.size() == 2, "two tunnels expected");
  EXPECT_EQ(added->tunnels[1].subdomain, "new");
  EXPECT_EQ(added->tunnels[1].target, "127.0.0.1:4000");
  EXPECT_EQ(added->tunnels[1].url, "https://new.example.com");

  struct refusalCase {
    std::string method, path, error;
  };
  // apiCallAsync turns a refusal into an error carrying the server's message: the JSON error text
  // for the refused delete, and the plain-text body without its newline for the unknown path.
  std::vector<refusalCase> const cases = {
      {"DELETE", "/tunnels?name=zzz", "no tunnel named \"zzz\""},
      {"GET", "/elsewhere", "404 page not found"},
  };
  for (auto const& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto got = co_await apiCallAsync(*bound, tc.method, tc.path, std::nullopt);
    require(!got, "refusal expected");
    EXPECT_EQ(got.error().text, tc.error);
  }
  // Binding and then closing an acceptor yields a loopback port that nobody listens on, so the
  // connect is refused and the client reports that no instance is running.
  tcp::acceptor closed{ex, tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0}};
  auto const nobody = "127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();
  auto none = co_await apiCallAsync(nobody, "GET", "/tunnels", std::nullopt);
  require(!none, "failure expected");
  EXPECT_EQ(none.error().text,
            "no running vesk client at " + nobody + " (is the service up? use -api)");
  pair.client->close();
  pair.server->close();
}

TEST(apiCall, addsThroughTheAPIAndReportsRefusals) { test::runUnderDeadline(commandsClient()); }

}  // namespace
}  // namespace vesk::client_api
