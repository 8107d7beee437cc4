#pragma once
// The public side's HTTP/1.1 reverse proxy: forwards one request to the tunnel client that serves
// its Host over a pooled data stream, streams both bodies piece by piece, passes protocol
// upgrades through, and answers 502 when forwarding fails before the response began. One proxy
// lives for the whole server process; serve() runs concurrently for every forwarded request, all
// on the event-loop thread.

#include "server/stream_pool.hpp"
#include "web/http_server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>

#include <string>
#include <string_view>

namespace vesk {

class reverseProxy final : public web::httpHandler {
 public:
  explicit reverseProxy(streamPool& pool) : pool_(pool) {}

  boost::asio::awaitable<void> serve(web::exchange& ex) override;

 private:
  streamPool& pool_;
};

// Header rewriting of the proxy, exposed for tests.

// Removes the headers that belong to one connection only: Connection and every header it names,
// Keep-Alive, Proxy-Connection, Proxy-Authenticate, Proxy-Authorization, Te, Trailer,
// Transfer-Encoding and Upgrade.
void removeHopByHop(boost::beast::http::fields& f);

// The protocol a message asks to switch to: the Upgrade header when Connection names "upgrade";
// empty otherwise.
std::string upgradeType(boost::beast::http::fields const& f);

// Appends the sender's IP to X-Forwarded-For, after the earlier values joined with ", ".
void appendForwardedFor(boost::beast::http::fields& f, std::string_view ip);

}  // namespace vesk
