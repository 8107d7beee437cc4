#include "dashboard_rig.hpp"

#include "common/random.hpp"
#include "common/spawn.hpp"
#include "crypto/bcrypt.hpp"
#include "web/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>


#include <stdexcept>

namespace vesk::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

std::string const& testHash() {
  // A function-local static, so the bcrypt work at cost 4 runs only once per binary, on first use;
  // value() is taken without a check.
  static std::string const hash = crypto::bcryptHash(testPassword, 4).value();
  return hash;
}

asio::awaitable<std::unique_ptr<dashboardRig>> dashboardRig::start(adminSettings s,
                                                                   std::string passwordHash) {
  auto ex = co_await asio::this_coro::executor;
  // The constructor is private, so make_unique cannot reach it, and the rig is built with new
  // inside this member.
  std::unique_ptr<dashboardRig> rig(new dashboardRig());
  // A random suffix gives each rig its own folder, so concurrent tests never share a
  // reserved.json.
  rig->dir = std::filesystem::temp_directory_path() / ("vesk-admin-test-" + randHex(6));
  std::filesystem::create_directories(rig->dir);
  rig->srv = std::make_unique<server>("example.test", "token", 100,
                                      std::vector<std::string>{"www", "tunnel", "admin"},
                                      rig->dir / "reserved.json");
  // The clock function captures a pointer to rig->clock. The rig lives on the heap, so moving the
  // unique_ptr out to the caller keeps that address valid.
  s.now = rig->clock.fn();
  rig->adm = newAdmin(*rig->srv, "Admin.Example.Test", passwordHash, ex, s).value();
  // Port 0 lets the system choose a free port; the next line reads it back for Host headers and
  // for send.
  rig->listener_ =
      std::make_unique<tcp::acceptor>(ex, tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
  rig->port_ = rig->listener_->local_endpoint().port();
  auto serving = web::serveHTTP(*rig->listener_, *rig->adm, web::httpTimeouts{}, "test http");
  asio::co_spawn(ex, std::move(serving), asio::detached);
  co_return rig;
}

dashboardRig::~dashboardRig() {
  // The error_code overloads keep the destructor from throwing when the socket or folder is
  // already gone.
  boost::system::error_code ignored;
  if (listener_) {
    listener_->close(ignored);
  }
  std::filesystem::remove_all(dir, ignored);
}

httpRequest dashboardRig::request(std::string method, std::string target,
                                  std::vector<std::pair<std::string, std::string>> headers,
                                  std::string body) const {
  httpRequest req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, hostHeader());
  // insert rather than set keeps repeated names, such as two X-Forwarded-For lines, as separate
  // header lines.
  for (auto const& [name, value] : headers) {
    req.insert(name, value);
  }
  req.body() = std::move(body);
  // Sets Content-Length from the body, so an empty body is sent with a length of 0.
  req.prepare_payload();
  return req;
}

asio::awaitable<httpResponse> dashboardRig::send(httpRequest req) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  // One deadline covers connect, write and read together, so a stalled server fails the call
  // instead of hanging the test.
  stream.expires_after(std::chrono::seconds{10});
  auto [cec] =
      co_await stream.async_connect(tcp::endpoint{asio::ip::make_address("127.0.0.1"), port_},
                                    asio::as_tuple(asio::use_awaitable));
  if (cec) {
    throw std::runtime_error("connect: " + cec.message());
  }
  co_await http::async_write(stream, req, asio::use_awaitable);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // A HEAD answer carries Content-Length but no body; skip keeps the parser from waiting for bytes
  // that never arrive.
  parser.skip(req.method() == http::verb::head);
  co_await http::async_read(stream, buf, parser, asio::use_awaitable);
  co_return parser.release();
}

std::string csrfOfPage(std::string const& html) {
  std::string const lead = "<meta name=\"csrf-token\" content=\"";
  auto at = html.find(lead);
  if (at == std::string::npos) {
    return {};
  }
  at += lead.size();
  // For content="abc" this yields "abc". Without a closing quote, find returns npos and the rest
  // of the page is taken.
  return html.substr(at, html.find('"', at) - at);
}

asio::awaitable<session> dashboardRig::signIn() {
  auto login = request("POST", "/login", {{"Content-Type", "application/x-www-form-urlencoded"}},
                       "password=correct+horse");
  auto res = co_await send(std::move(login));
  // Only the part before the first ';' is kept, so "vesk_admin=T; Path=/" becomes "vesk_admin=T".
  // With no Set-Cookie the cookie is empty, the page then carries no token, and the throw below
  // reports the login status.
  std::string setCookie(res[http::field::set_cookie]);
  session s{setCookie.substr(0, setCookie.find(';')), {}};
  auto pageReq = request("GET", "/", {{"Cookie", s.cookie}});
  auto page = co_await send(std::move(pageReq));
  s.csrf = csrfOfPage(page.body());
  if (s.csrf.empty()) {
    throw std::runtime_error("sign-in failed: " + std::to_string(res.result_int()));
  }
  co_return s;
}

asio::awaitable<httpResponse> dashboardRig::post(session const& s, std::string target,
                                                 std::string json) {
  auto req = request(
      "POST", std::move(target),
      {{"Cookie", s.cookie}, {"X-CSRF-Token", s.csrf}, {"Content-Type", "application/json"}},
      std::move(json));
  auto res = co_await send(std::move(req));
  co_return res;
}

}  // namespace vesk::test
