/*
 * Implements countingConn's bookkeeping and the dial path behind the reverse proxy. dialTunnel
 * turns the address's host into a registered client, opens a stream on that client's session and
 * writes the subdomain header line on it. Only then does it raise the client's activeStreams and
 * wrap the stream. close() lowers that count once, through the atomic flag, so a destructor
 * running after an explicit close() does not lower it twice; the stream itself is closed on every
 * call.
 */
#include "server/tunnel_dialer.hpp"

#include "common/text.hpp"
#include "mux/errors.hpp"
#include "mux/session.hpp"
#include "net/dial.hpp"
#include "protocol/stream_io.hpp"
#include "server/routing.hpp"
#include "server/server.hpp"

#include <utility>

namespace vesk {

namespace asio = boost::asio;

countingConn::countingConn(mux::stream s, std::shared_ptr<tunnelClient> c)
    : s_(std::move(s)), c_(std::move(c)) {}

countingConn::~countingConn() {
  close();
}

void countingConn::close() {
  if (!once_.exchange(true)) {
    c_->activeStreams.fetch_sub(1, std::memory_order_relaxed);
  }
  s_.close();
}

void countingConn::countRead(std::size_t n) {
  read_ += n;
  c_->bytesFromHome.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
}

void countingConn::countWritten(std::size_t n) {
  written_ += n;
  c_->bytesToHome.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
}

asio::awaitable<result<connPtr>> dialTunnel(server& srv, std::string address) {
  std::string host = address;
  // When splitHostPort gives nothing, the whole address is taken as the host.
  if (auto hp = net::splitHostPort(address)) {
    host = hp->host;
  }
  host = lowerASCII(host);
  auto label = subdomainOf(host, srv.domain);
  if (!label) {
    co_return fail("bad upstream host " + quote(host));
  }
  auto c = srv.reg.get(*label);
  if (!c) {
    co_return fail("no active tunnel for " + quote(*label));
  }
  if (!c->sess) {
    co_return fail(make_error_code(mux::error::sessionShutdown).message());
  }
  auto [ec, s] = co_await c->sess->openStream();
  if (ec) {
    co_return fail(ec.message());
  }
  // The header line is not the client's traffic: it goes on the bare stream.
  if (auto sent = co_await protocol::writeHeaderLine(s, *label); !sent) {
    // No countingConn owns the stream yet and activeStreams has not been raised, so the stream is
    // closed here and nothing else is undone.
    s.close();
    co_return sent.error();
  }
  // Counted only after the header line went out, so every failure above leaves activeStreams
  // untouched; the connection's first close() takes this one back.
  c->activeStreams.fetch_add(1, std::memory_order_relaxed);
  co_return std::make_unique<countingConn>(std::move(s), std::move(c));
}

}  // namespace vesk
