#pragma once
// A dashboard served over loopback HTTP for tests: a server record with its registry and
// reserved names in a temporary folder, an admin with a hand-driven clock and short time-outs,
// and a small client that sends one request per connection. Lives inside one test coroutine
// on the test's event loop.

#include "admin/admin.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vesk::test {

// A monotonic clock moved only by the test.
struct fakeClock {
  monoTime t = monoTime{} + std::chrono::hours{1000};
  monoClock fn() {
    return [this] { return t; };
  }
  void advance(std::chrono::nanoseconds d) { t += d; }
};

// A bcrypt hash of this password at the lowest cost, made once per test binary.
inline constexpr char testPassword[] = "correct horse";
std::string const& testHash();

using httpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using httpResponse = boost::beast::http::response<boost::beast::http::string_body>;

struct session {
  std::string cookie;  // "vesk_admin=..."
  std::string csrf;
};

class dashboardRig {
 public:
  inline static std::string const host = "admin.example.test";

  static boost::asio::awaitable<std::unique_ptr<dashboardRig>> start(
      adminSettings s = {}, std::string passwordHash = testHash());
  ~dashboardRig();

  // A request for the dashboard host; header lines are "Name: value".
  httpRequest request(std::string method, std::string target,
                      std::vector<std::pair<std::string, std::string>> headers = {},
                      std::string body = {}) const;
  // Sends it on a new connection and reads the answer (no body after HEAD).
  boost::asio::awaitable<httpResponse> send(httpRequest req);
  std::string hostHeader() const { return host + ":" + std::to_string(port_); }
  // Signs in with the test password and reads the CSRF token off the dashboard page.
  boost::asio::awaitable<session> signIn();
  // A JSON POST as the dashboard page sends it.
  boost::asio::awaitable<httpResponse> post(session const& s, std::string target, std::string json);

  fakeClock clock;
  std::filesystem::path dir;
  std::unique_ptr<server> srv;
  std::unique_ptr<admin> adm;

 private:
  dashboardRig() = default;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> listener_;
  unsigned short port_ = 0;
};

// The CSRF token the dashboard page carries, "" when there is none.
std::string csrfOfPage(std::string const& html);

}  // namespace vesk::test
