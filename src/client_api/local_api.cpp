/*
 * Serves the local management API. serveClientAPI binds the listener, creates one shared localAPI
 * handler and spawns acceptConnections, which spawns a serveConnection task for each accepted
 * socket. Every request passes guardLocal first, then the path check, then the method dispatch in
 * handleTunnels. An add or a removal calls into the client state with the configured control
 * deadline and on success answers with the fresh status, so every successful call returns the same
 * JSON as a GET. A failed change answers 400 with the tunnel code's error text, and an add body
 * that does not decode answers a fixed "bad request body".
 */
#include "client_api/local_api.hpp"

#include "client/live_changes.hpp"
#include "client_api/guard_local.hpp"
#include "client_api/local_status.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/spawn.hpp"
#include "net/accept_loop.hpp"
#include "net/listen.hpp"
#include "web/http_server.hpp"
#include "web/json_body.hpp"

#include <array>
#include <memory>
#include <utility>

namespace vesk::client_api {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

// Connections between requests are not timed: effectively forever.
constexpr auto noIdleLimit = std::chrono::hours{24 * 365};

// The decoded POST body; its fields are passed on untrimmed, leaving all checks to addTunnel.
struct addBody {
  std::string name;
  std::string target;
};

// Exactly one JSON value; its members matched in any letter case, undeclared ones refused.
result<addBody> decodeAddBody(result<boost::json::value> const& value) {
  // A read or parse error from readJSONValue passes through, and handleAdd answers it as a bad
  // body.
  if (!value) {
    return value.error();
  }
  addBody b;
  if (value->is_null()) {
    return b;  // null decodes into a record as nothing at all
  }
  std::array<jsonField, 2> const fields{{{"name", &b.name}, {"target", &b.target}}};
  // Refusing undeclared members makes a body such as {"name":"a","port":1} fail with "bad request
  // body".
  if (auto bound = bindFields(*value, fields, unknownMembers::refuse); !bound) {
    return bound.error();
  }
  return b;
}

// The handler behind the guard. Holds no lock: the tunnel set and the client state guard
// themselves. Shared by the connection tasks, which keep it alive.
class localAPI final : public web::httpHandler {
 public:
  // Keeps only a reference to the client state, which is why that state must outlive every
  // connection task.
  localAPI(client::clientState& st, apiSettings s) : st_(st), settings_(s) {}

  asio::awaitable<void> serve(web::exchange& ex) override {
    // The guard runs before the path check, so a forbidden host gets 403 even for an unknown path.
    if (auto refused = guardLocal(ex.header(), ex.target())) {
      co_await ex.reply(web::plainTextError(http::status::forbidden, *refused));
      co_return;
    }
    // Compares the path only, so "/tunnels?name=x" and absolute-form targets still match.
    if (requestPath(ex.target()) != "/tunnels") {
      co_await ex.reply(web::plainTextError(http::status::not_found, "404 page not found"));
      co_return;
    }
    co_await handleTunnels(ex);
  }

 private:
  asio::awaitable<void> handleTunnels(web::exchange& ex);
  asio::awaitable<void> handleAdd(web::exchange& ex);
  asio::awaitable<void> handleRemove(web::exchange& ex);
  asio::awaitable<void> answerStatus(web::exchange& ex);

  client::clientState& st_;
  apiSettings const settings_;
};

asio::awaitable<void> localAPI::handleTunnels(web::exchange& ex) {
  auto const method = ex.header().method_string();
  // Methods are compared case-sensitively; any other spelling falls through to 405.
  if (method == "GET") {
    co_await answerStatus(ex);
  } else if (method == "POST") {
    co_await handleAdd(ex);
  } else if (method == "DELETE") {
    co_await handleRemove(ex);
  } else {
    auto res = web::jsonError(http::status::method_not_allowed, "unsupported method");
    if (method == "HEAD") {
      res.body().clear();  // an answer to HEAD carries no body
    }
    co_await ex.reply(std::move(res));
  }
}

asio::awaitable<void> localAPI::answerStatus(web::exchange& ex) {
  // The status is read at reply time, so after a change it already includes that change.
  auto res = web::jsonAnswer(http::status::ok, encodeStatus(status(st_)));
  co_await ex.reply(std::move(res));
}

asio::awaitable<void> localAPI::handleAdd(web::exchange& ex) {
  auto value = co_await web::readJSONValue(ex);
  auto add = decodeAddBody(value);
  if (!add) {
    co_await ex.reply(web::jsonError(http::status::bad_request, "bad request body"));
    co_return;
  }
  // The deadline bounds the wait for the tunnel server; a failure's text becomes the 400 body.
  auto added = co_await client::addTunnel(st_, std::move(add->name), std::move(add->target),
                                          settings_.ctlDeadline);
  if (!added) {
    auto refused = web::jsonError(http::status::bad_request, added.error().text);
    co_await ex.reply(std::move(refused));
    co_return;
  }
  co_await answerStatus(ex);
}

asio::awaitable<void> localAPI::handleRemove(web::exchange& ex) {
  // The name comes from the query string; removeTunnel decides what an absent or unknown name
  // means.
  auto name = web::queryParam(ex.target(), "name");
  auto removed = co_await client::removeTunnel(st_, std::move(name), settings_.ctlDeadline);
  if (!removed) {
    auto refused = web::jsonError(http::status::bad_request, removed.error().text);
    co_await ex.reply(std::move(refused));
    co_return;
  }
  co_await answerStatus(ex);
}

// Each connection task holds its own copy of the shared pointer, keeping the handler alive while
// it serves.
asio::awaitable<void> serveConnection(tcp::socket s, std::shared_ptr<localAPI> api,
                                      web::httpTimeouts timeouts) {
  co_await web::serveHTTPConnection(std::move(s), *api, timeouts);
}

// Accepts for the life of the process; each connection is served in a task of its own.
asio::awaitable<void> acceptConnections(tcp::acceptor listener, std::shared_ptr<localAPI> api,
                                        web::httpTimeouts timeouts) {
  auto ex = listener.get_executor();
  // Captures by value, so every spawned connection gets its own copy of the executor, handler and
  // timeouts.
  auto onAccept = [ex, api, timeouts](tcp::socket s) {
    spawnTask(ex, serveConnection(std::move(s), api, timeouts), "local API connection");
  };
  auto ended = co_await net::acceptLoop(listener, onAccept, "local API accept");
  // The loop's outcome is discarded; the accept task simply ends with it.
  static_cast<void>(ended);
}

}  // namespace

result<std::string> serveClientAPI(asio::any_io_executor ex, client::clientState& st,
                                   std::string const& address, apiSettings settings) {
  auto listener = net::listenTCP(ex, address);
  if (!listener) {
    logLine("local API disabled: " + listener.error().text);
    return listener.error();
  }
  boost::system::error_code ec;
  // The local endpoint is read after binding, so an address with port 0 reports the port the
  // system chose; the error code is not checked.
  std::string bound = net::endpointText(listener->local_endpoint(ec));
  logLine("local API on http://" + bound + " (vesk ls / add / rm)");
  auto api = std::make_shared<localAPI>(st, settings);
  // Only the header read is timed; idle time between requests uses the effectively unlimited
  // noIdleLimit.
  web::httpTimeouts const timeouts{settings.headerRead, noIdleLimit};
  // The listener moves into the accept task, and the function returns at once while serving goes
  // on in the background.
  spawnTask(ex, acceptConnections(std::move(*listener), std::move(api), timeouts), "local API");
  return bound;
}

}  // namespace vesk::client_api
