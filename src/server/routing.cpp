#include "server/routing.hpp"

#include "common/text.hpp"
#include "net/dial.hpp"

#include <boost/beast/http/field.hpp>

namespace vesk {

namespace asio = boost::asio;
namespace http = boost::beast::http;

std::optional<std::string> subdomainOf(std::string_view host, std::string_view domain) {
  // With domain "example.com": "app.example.com" gives "app"; "a.b.example.com" leaves "a.b" and
  // is refused; "example.com" and ".example.com" are too short or leave an empty label.
  std::string const suffix = "." + std::string(domain);
  if (host.size() <= suffix.size() || !host.ends_with(suffix)) {
    return std::nullopt;
  }
  auto label = host.substr(0, host.size() - suffix.size());
  if (label.find('.') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(label);
}

web::response tunnelNotResponding(std::string_view host) {
  // An HTTP/1.1 502 whose body names the host exactly as given.
  web::response res{http::status::bad_gateway, 11};
  res.body() = "502 \u2014 tunnel for " + std::string(host) + " is not responding\n";
  return res;
}

publicRouter::publicRouter(server& srv, web::httpHandler* dashboard, std::string dashboardHost,
                           web::httpHandler* proxy)
    : srv_(srv), dashboard_(dashboard), dashboardHost_(std::move(dashboardHost)), proxy_(proxy) {}

namespace {

// The lower-cased Host without its port (when it splits as host:port).
std::string requestHost(web::exchange const& ex) {
  // "App.Example.com:8080" becomes "app.example.com"; a Host that does not split as host:port is
  // kept whole after lower-casing.
  auto host = lowerASCII(ex.header()[http::field::host]);
  if (auto hp = net::splitHostPort(host)) {
    return hp->host;
  }
  return host;
}

web::response landingPage(std::string const& domain) {
  web::response res{http::status::ok, 11};
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.body() = "<!doctype html><title>" + domain + "</title><h1>\u26a1 " + domain +
               "</h1><p>vesk edge server is running.</p>";
  return res;
}

}  // namespace

asio::awaitable<void> publicRouter::serve(web::exchange& ex) {
  // Checked before the Host, so the domain check answers on every host name.
  if (web::targetPath(ex.target()) == "/__vesk/ask") {
    co_await answerDomainCheck(ex);
    co_return;
  }
  auto const host = requestHost(ex);
  // dashboardHost_ is compared exactly, so it must be given in lower case to match.
  if (dashboard_ != nullptr && host == dashboardHost_) {
    co_await dashboard_->serve(ex);
    co_return;
  }
  if (host == srv_.domain || host == "www." + srv_.domain) {
    co_await ex.reply(landingPage(srv_.domain));
    co_return;
  }
  if (auto label = subdomainOf(host, srv_.domain)) {
    co_await forward(ex, host, *label);
    co_return;
  }
  co_await ex.reply(web::plainTextError(http::status::not_found, "404 \u2014 unknown host"));
}

asio::awaitable<void> publicRouter::answerDomainCheck(web::exchange& ex) {
  // Only a caller that reaches the listener directly (the front proxy deciding whether to get
  // a certificate) may ask; a request the front proxy forwards carries X-Forwarded-For.
  if (!ex.header()["X-Forwarded-For"].empty()) {
    co_await ex.reply(web::plainTextError(http::status::not_found, "404 page not found"));
    co_return;
  }
  auto domain = lowerASCII(web::queryParam(ex.target(), "domain"));
  auto label = subdomainOf(domain, srv_.domain);
  // 200 when the label is reserved or a client currently holds it in the registry; any other
  // domain, including one outside the base domain, gets 404.
  if (label && (srv_.reserved.isReserved(*label) || srv_.reg.get(*label))) {
    co_await ex.reply(web::response{http::status::ok, 11});
    co_return;
  }
  co_await ex.reply(web::plainTextError(http::status::not_found, "unknown domain"));
}

asio::awaitable<void> publicRouter::forward(web::exchange& ex, std::string const& host,
                                            std::string const& label) {
  auto c = srv_.reg.get(label);
  if (!c) {
    co_await ex.reply(
        web::plainTextError(http::status::not_found, "404 \u2014 no active tunnel for " + host));
    co_return;
  }
  // Counted as soon as a client is found, even when no proxy is configured or forwarding later
  // fails.
  c->requests.fetch_add(1, std::memory_order_relaxed);
  if (proxy_ == nullptr) {
    // Uses the raw Host header, port and case included, unlike the normalised host used for
    // routing.
    co_await ex.reply(tunnelNotResponding(ex.header()[http::field::host]));
    co_return;
  }
  co_await proxy_->serve(ex);
}

}  // namespace vesk
