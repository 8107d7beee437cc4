#pragma once
// The handler of the public HTTP listener: the front proxy's domain check, the dashboard host,
// the landing page, and forwarding by Host to the client that serves the subdomain. One router
// lives for the whole process; serve() runs concurrently for every request.

#include "server/server.hpp"
#include "web/http_server.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vesk {

class publicRouter final : public web::httpHandler {
 public:
  // `dashboard` (with its host name) and `proxy` may be null while those parts are disabled.
  publicRouter(server& srv, web::httpHandler* dashboard, std::string dashboardHost,
               web::httpHandler* proxy);

  boost::asio::awaitable<void> serve(web::exchange& ex) override;

 private:
  boost::asio::awaitable<void> answerDomainCheck(web::exchange& ex);
  boost::asio::awaitable<void> forward(web::exchange& ex, std::string const& host,
                                       std::string const& label);

  server& srv_;
  web::httpHandler* dashboard_;
  std::string dashboardHost_;
  web::httpHandler* proxy_;
};

// The label under the base domain: host must end with "." + domain, and the rest must be
// non-empty and hold no dot. Neither lower-cases nor applies the label rule.
std::optional<std::string> subdomainOf(std::string_view host, std::string_view domain);

// The answer when forwarding fails: "502 — tunnel for HOST is not responding".
web::response tunnelNotResponding(std::string_view host);

}  // namespace vesk
