#include "server/reverse_proxy.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "net/copy.hpp"
#include "net/dial.hpp"
#include "server/forwarding.hpp"
#include "server/routing.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include <utility>

namespace vesk {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;
using detail::forwarding;

namespace {

std::string_view view(beast::string_view s) {
  return {s.data(), s.size()};
}

// An origin-form target ("/path?query") from what the request line held; an absolute-form
// target loses its scheme and authority, which the Host header carries.
std::string originForm(std::string_view target) {
  auto scheme = target.find("://");
  if (target.starts_with('/') || scheme == std::string_view::npos) {
    return std::string(target);
  }
  auto rest = target.substr(scheme + 3);
  auto pathAt = rest.find_first_of("/?");
  if (pathAt == std::string_view::npos) {
    return "/";
  }
  std::string out = rest[pathAt] == '?' ? "/" : "";
  out.append(rest.substr(pathAt));
  return out;
}

bool idempotent(http::request<http::buffer_body> const& m) {
  switch (m.method()) {
    case http::verb::get:
    case http::verb::head:
    case http::verb::options:
    case http::verb::trace:
      return true;
    default:
      return m.count("Idempotency-Key") > 0 || m.count("X-Idempotency-Key") > 0;
  }
}

// Turns the public request's header into the one the client's application gets.
void prepare(forwarding& f) {
  auto& m = f.req.get();
  f.host = std::string(view(m[http::field::host]));
  f.address = lowerASCII(f.host);
  if (!net::splitHostPort(f.address)) {
    f.address += ":80";
  }
  f.publicVersion = m.version();
  f.publicKeepAlive = f.req.keep_alive() && m.version() >= 11;
  f.hasBody = !f.req.is_done();
  f.head = m.method() == http::verb::head;
  // HTTP/1.0 clients know no interim answers: their expectation is ignored.
  f.wantsContinue =
      f.hasBody && m.version() >= 11 && beast::iequals(m[http::field::expect], "100-continue");
  f.upgrade = upgradeType(m);
  bool const chunked = f.req.chunked();
  bool const trailers = detail::hasToken(m, http::field::te, "trailers");
  removeHopByHop(m);
  if (!f.upgrade.empty()) {
    m.set(http::field::connection, "Upgrade");
    m.set(http::field::upgrade, f.upgrade);
  }
  if (trailers) {
    m.set(http::field::te, "trailers");
  }
  if (chunked) {
    m.chunked(true);
  }
  if (auto sender = net::splitHostPort(f.ex.remoteAddress())) {
    appendForwardedFor(m, sender->host);
  }
  m.target(originForm(view(m.target())));
  m.version(11);
}

// Whether a failed attempt on a reused connection may run again on a fresh one: nothing of the
// response came, no byte of the public body was consumed, and the request is safe to repeat.
bool replayable(forwarding const& f) {
  if (f.bodyTouched || f.conn->bytesRead() != f.readBefore) {
    return false;
  }
  return f.conn->bytesWritten() == f.writtenBefore || idempotent(f.req.get());
}

// A retry never takes another idle stream: it may have gone stale the same way.
asio::awaitable<result<streamPool::lease>> connectionFor(streamPool& pool, std::string address,
                                                         bool fresh) {
  if (fresh) {
    auto got = co_await pool.dial(std::move(address));
    co_return got;
  }
  auto got = co_await pool.get(std::move(address));
  co_return got;
}

asio::awaitable<void> answerFailure(forwarding& f, std::string const& why) {
  logLine("proxy " + f.host + ": " + why);
  if (f.req.is_done()) {
    f.ex.markBodyRead();
  } else {
    f.ex.closeAfter();
  }
  co_await f.ex.reply(tunnelNotResponding(f.host));
}

// After a 101: the bytes each side sent early, then both directions copied until either ends.
asio::awaitable<void> splice(forwarding& f) {
  auto& pub = f.ex.stream();
  auto& early = f.ex.buffer();
  if (early.size() > 0) {
    auto [ec, n] = co_await asio::async_write(*f.conn, early.data(), detail::ioToken);
    early.consume(early.size());
    if (ec) {
      co_return;
    }
  }
  if (f.connBuf.size() > 0) {
    auto [ec, n] = co_await asio::async_write(pub, f.connBuf.data(), detail::ioToken);
    f.connBuf.consume(f.connBuf.size());
    if (ec) {
      co_return;
    }
  }
  co_await (net::copyBytes(pub, *f.conn) || net::copyBytes(*f.conn, pub));
}

// Returns the connection to the pool when both messages ended cleanly, and decides whether the
// public connection can serve another request.
void finish(forwarding& f, streamPool& pool) {
  bool const backendClean = !f.upgraded && f.responseDone && f.pumpOk && f.res &&
                            f.res->keep_alive() && f.connBuf.size() == 0;
  if (backendClean) {
    pool.put(f.address, std::move(f.conn));
  } else {
    f.conn->close();
  }
  bool const publicClean = !f.upgraded && f.responseDone && f.req.is_done() && f.publicKeepAlive;
  if (publicClean) {
    f.ex.markBodyRead();
  } else {
    f.ex.closeAfter();
  }
}

}  // namespace

asio::awaitable<void> reverseProxy::serve(web::exchange& ex) {
  forwarding f{ex, pool_.settings().responseHeaderTimeout};
  prepare(f);
  for (int attempt = 0;; ++attempt) {
    auto got = co_await connectionFor(pool_, f.address, attempt > 0);
    if (!got) {
      co_await answerFailure(f, got.error().text);
      co_return;
    }
    bool const reused = got->reused;
    detail::startAttempt(f, std::move(got->conn));
    co_await (detail::pump(f) && detail::relay(f));
    if (f.responseBegun) {
      break;
    }
    bool const again = attempt == 0 && reused && replayable(f);
    f.conn->close();
    f.conn.reset();
    if (!again) {
      co_await answerFailure(f, f.failure);
      co_return;
    }
  }
  if (f.upgraded) {
    co_await splice(f);
  }
  finish(f, pool_);
}

// ---- header rewriting

void removeHopByHop(http::fields& f) {
  std::vector<std::string> named;
  detail::forEachToken(f, http::field::connection,
                       [&named](std::string_view token) { named.emplace_back(token); });
  for (auto const& name : named) {
    f.erase(name);
  }
  for (auto name :
       {http::field::connection, http::field::keep_alive, http::field::proxy_connection,
        http::field::proxy_authenticate, http::field::proxy_authorization, http::field::te,
        http::field::trailer, http::field::transfer_encoding, http::field::upgrade}) {
    f.erase(name);
  }
}

std::string upgradeType(http::fields const& f) {
  if (!detail::hasToken(f, http::field::connection, "upgrade")) {
    return {};
  }
  return std::string(view(f[http::field::upgrade]));
}

void appendForwardedFor(http::fields& f, std::string_view ip) {
  std::string all;
  bool prior = false;
  auto range = f.equal_range("X-Forwarded-For");
  for (auto it = range.first; it != range.second; ++it) {
    if (prior) {
      all += ", ";
    }
    all += view(it->value());
    prior = true;
  }
  if (prior) {
    all += ", ";
  }
  all += ip;
  f.set("X-Forwarded-For", all);
}

}  // namespace vesk
