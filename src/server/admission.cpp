/*
 * Admits one tunnel client and serves it until its session ends. handleClient bounds the opening
 * exchange with a deadline, adds TLS when a context is given, and opens a server-role mux session.
 * It reads the handshake from the first stream; decideAdmission and the registry then choose
 * between a refusal and a welcome carrying the public URLs. After the welcome the deadline is
 * lifted and later streams carry control requests. When they stop, the registry releases the
 * client's names and the session is closed.
 */
#include "server/admission.hpp"

#include "common/label.hpp"
#include "common/log.hpp"
#include "common/random.hpp"
#include "common/spawn.hpp"
#include "common/text.hpp"
#include "crypto/digest.hpp"
#include "mux/session.hpp"
#include "mux/transport.hpp"
#include "net/accept_loop.hpp"
#include "net/conn_deadline.hpp"
#include "protocol/messages.hpp"
#include "protocol/stream_io.hpp"
#include "server/live_control.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <utility>

namespace vesk {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

std::string publicURL(std::string_view name, std::string_view domain) {
  return "https://" + std::string(name) + "." + std::string(domain);
}

admissionDecision decideAdmission(server const& srv, std::string_view token,
                                  std::vector<std::string> const& requested) {
  // The token is checked first, in constant time, so a wrong token gets only "invalid token"
  // whatever names it asked for.
  if (!crypto::constantTimeEqual(token, srv.token)) {
    return {{}, "invalid token"};
  }
  if (requested.empty()) {
    return {{}, "no tunnels requested"};
  }
  if (requested.size() > maxSubdomainsPerClient) {
    return {{}, "too many subdomains requested (max " + std::to_string(maxSubdomainsPerClient) + ")"};
  }
  admissionDecision d;
  for (auto const& raw : requested) {
    // Each name is normalised by trimSpace and lowerASCII before checking; the first name that
    // fails refuses the whole request.
    auto name = lowerASCII(trimSpace(raw));
    if (!isValidLabel(name)) {
      return {{}, "invalid subdomain " + quote(name)};
    }
    if (srv.reserved.isReserved(name)) {
      return {{}, "subdomain " + quote(name) + " is reserved"};
    }
    d.names.push_back(std::move(name));
  }
  return d;
}

namespace {

// The connection under the session: TLS (its handshake bounded by the admission deadline) or
// plain TCP.
asio::awaitable<result<std::unique_ptr<mux::transport>>> secureConnection(
    tcp::socket socket, asio::ssl::context* tls, net::connDeadline& deadline) {
  if (tls == nullptr) {
    co_return mux::makeTransport(std::move(socket));
  }
  asio::ssl::stream<tcp::socket> s{std::move(socket), *tls};
  // The socket now lives inside s, so the expiry action that handleClient installed would close a
  // moved-from socket; this one closes the TLS stream's own socket instead.
  deadline.onExpire([&s] {
    error_code ignored;
    s.lowest_layer().close(ignored);
  });
  auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::server,
                                         asio::as_tuple(asio::use_awaitable));
  // The callback holds a reference to s, which is moved or destroyed right after, so it is cleared
  // before that happens.
  deadline.onExpire(nullptr);
  if (ec) {
    // After expiry the handshake fails because its socket was closed; reporting timed_out names
    // the real cause.
    co_return fail(deadline.expired() ? error_code{asio::error::timed_out}.message() : ec.message());
  }
  co_return mux::makeTransport(std::move(s));
}

asio::awaitable<void> refuse(mux::stream& control, std::string const& addr, std::string const& text) {
  protocol::handshakeReply reply;
  reply.ok = false;
  reply.error = text;
  co_await protocol::writeMessage(control, reply);
  logLine("client " + addr + " rejected: " + text);
}

asio::awaitable<bool> welcome(server& srv, mux::stream& control, std::vector<std::string> const& names) {
  protocol::handshakeReply reply;
  reply.ok = true;
  for (auto const& n : names) {
    reply.urls.push_back(publicURL(n, srv.domain));
  }
  reply.domain = srv.domain;
  auto sent = co_await protocol::writeMessage(control, reply);
  // False when the reply could not be written; serveAdmitted then skips serving and goes straight
  // to cleanup.
  co_return bool(sent);
}

// Streams the client opens after the control stream carry control requests, each served in a
// task of its own so that one slow request does not hold up the next.
asio::awaitable<void> serveClientStreams(server& srv, std::shared_ptr<tunnelClient> const& c) {
  for (;;) {
    auto [ec, s] = co_await c->sess->acceptStream();
    if (ec) {
      co_return;
    }
    // Each stream gets its own task holding the client's shared_ptr; the loop ends only when
    // accepting fails, as when the session closes.
    spawnTask(c->sess->get_executor(), handleCtlStream(srv, c, std::move(s)), "control request");
  }
}

asio::awaitable<void> serveAdmitted(server& srv, std::shared_ptr<tunnelClient> c,
                                    mux::stream& control, net::connDeadline& deadline) {
  bool const replied = co_await welcome(srv, control, c->subdomains);
  if (replied) {
    // The handshake deadline covers everything up to the written welcome and is lifted only after
    // it.
    deadline.clear();
    logLine("client " + c->remoteAddr + " registered " + listText(srv.reg.subsOf(c)));
    co_await serveClientStreams(srv, c);
  }
  // Runs whether or not the welcome was written, since the registry already holds c; the released
  // names are then logged.
  auto released = srv.reg.remove(c);
  if (srv.closeIdleStreams) {
    srv.closeIdleStreams();
  }
  logLine("client " + c->remoteAddr + " disconnected, released " + listText(released));
}

}  // namespace

asio::awaitable<void> handleClient(server& srv, tcp::socket socket, asio::ssl::context* tls) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  std::string const addr = net::endpointText(socket.remote_endpoint(ignored));
  auto deadline = std::make_shared<net::connDeadline>(socket.get_executor());
  deadline->onExpire([&socket] {
    error_code e;
    socket.close(e);
  });
  // One limit covers the TLS handshake, accepting the control stream, reading the hello and
  // writing the reply.
  deadline->expireAfter(srv.timings.handshakeTimeout);
  auto conn = co_await secureConnection(std::move(socket), tls, *deadline);
  if (!conn) {
    logLine("client " + addr + ": no control stream: " + conn.error().text);
    co_return;
  }
  auto sess = mux::session::create(deadline->wrap(std::move(*conn)), mux::role::server,
                                   srv.timings.session);
  auto [aec, control] = co_await sess->acceptStream();
  if (aec) {
    logLine("client " + addr + ": no control stream: " + aec.message());
    sess->close();
    co_return;
  }
  protocol::handshake hello;
  if (auto got = co_await protocol::readMessage(control, hello, protocol::handshakeLimit); !got) {
    logLine("client " + addr + ": bad handshake: " + got.error().text);
    sess->close();
    co_return;
  }
  auto decision = decideAdmission(srv, hello.token, hello.subdomains);
  std::shared_ptr<tunnelClient> c;
  if (decision.refusal.empty()) {
    c = std::make_shared<tunnelClient>();
    c->id = randHex(8);
    c->sess = sess;
    c->remoteAddr = addr;
    c->subdomains = decision.names;
    c->connectedAt = std::chrono::system_clock::now();
    // Adding can still fail; its error text is then sent to the client as the refusal.
    if (auto added = srv.reg.add(c); !added) {
      decision.refusal = added.error().text;
    }
  }
  if (!decision.refusal.empty()) {
    co_await refuse(control, addr, decision.refusal);
  } else {
    co_await serveAdmitted(srv, c, control, *deadline);
  }
  // Closed on both paths, after serveAdmitted has returned for an admitted client.
  sess->close();
}

}  // namespace vesk
