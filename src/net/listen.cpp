/*
 * Opens a listening acceptor for "host:port". An empty host binds every interface on a numeric
 * port, trying dual-stack IPv6 first and IPv4 if that fails. Any other host is resolved once and
 * its first result is bound. openAndBind does the open, options, bind and listen on one acceptor.
 */
#include "net/listen.hpp"

#include "net/dial.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <charconv>

namespace vesk::net {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Option errors are overwritten by the bind's result, so only open, bind and listen can fail the
// call. On failure the acceptor is closed so that listenTCP can reopen it for IPv4.
error_code openAndBind(tcp::acceptor& a, tcp::endpoint const& ep, bool dualStack) {
  error_code ec;
  a.open(ep.protocol(), ec);
  if (ec) {
    return ec;
  }
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (dualStack) {
    a.set_option(asio::ip::v6_only(false), ec);
  }
  a.bind(ep, ec);
  if (!ec) {
    a.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    error_code ignored;
    a.close(ignored);
  }
  return ec;
}

result<tcp::endpoint> listenEndpoint(tcp::resolver& resolver, hostPort const& hp) {
  error_code ec;
  auto results = resolver.resolve(hp.host, hp.port, tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return fail(ec ? ec.message() : "no address");
  }
  return results.begin()->endpoint();
}

}  // namespace

result<tcp::acceptor> listenTCP(asio::any_io_executor ex, std::string_view address) {
  std::string const prefix = "listen tcp " + std::string(address) + ": ";
  auto hp = splitHostPort(address);
  if (!hp) {
    return fail(prefix + hp.error().text);
  }
  tcp::acceptor acceptor{ex};
  if (hp->host.empty()) {
    unsigned short port = 0;
    auto const& text = hp->port;
    auto [end, perr] = std::from_chars(text.data(), text.data() + text.size(), port);
    // An empty port is allowed and stays 0, which picks a free port. "http" or 70000 fail here,
    // since this branch looks up no service name.
    if (!text.empty() && (perr != std::errc{} || end != text.data() + text.size())) {
      return fail(prefix + "unknown port");
    }
    // openAndBind returns an error code, so ! means it succeeded.
    if (!openAndBind(acceptor, tcp::endpoint{tcp::v6(), port}, true)) {
      return acceptor;
    }
    if (auto ec = openAndBind(acceptor, tcp::endpoint{tcp::v4(), port}, false); ec) {
      return fail(prefix + "bind: " + ec.message());
    }
    return acceptor;
  }
  // Resolving a listen address happens once at start-up, before the event loop runs.
  tcp::resolver resolver{ex};
  auto ep = listenEndpoint(resolver, *hp);
  if (!ep) {
    return fail(prefix + ep.error().text);
  }
  if (auto ec = openAndBind(acceptor, *ep, false); ec) {
    return fail(prefix + "bind: " + ec.message());
  }
  return acceptor;
}

}  // namespace vesk::net
