#include "client/live_changes.hpp"

#include "client/normalize_target.hpp"
#include "common/label.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "net/dial.hpp"
#include "protocol/stream_io.hpp"

#include <utility>

namespace vesk::client {

namespace asio = boost::asio;

namespace {

std::string normalName(std::string_view raw) {
  return lowerASCII(trimSpace(raw));
}

// The request and its reply on an open stream; the caller closes the stream.
asio::awaitable<result<protocol::ctlReply>> exchangeOn(mux::stream& s, protocol::ctlRequest req) {
  if (auto sent = co_await protocol::writeMessage(s, req); !sent) {
    co_return sent.error();
  }
  protocol::ctlReply reply;
  if (auto got = co_await protocol::readCtl(s, reply); !got) {
    co_return got.error();
  }
  if (!reply.ok) {
    co_return fail(reply.error);
  }
  co_return reply;
}

}  // namespace

asio::awaitable<result<protocol::ctlReply>> ctl(clientState& st, std::string op,
                                                std::vector<std::string> subdomains,
                                                exchangeTime deadline) {
  auto view = st.session();
  if (!view.sess || view.sess->isClosed()) {
    co_return fail("not connected to the tunnel server");
  }
  auto [ec, s] = co_await view.sess->openStream();
  if (ec) {
    co_return fail(ec.message());
  }
  // The one deadline bounds the whole exchange, both directions.
  s.setDeadline(std::chrono::steady_clock::now() + deadline);
  protocol::ctlRequest req{std::move(op), std::move(subdomains)};
  auto outcome = co_await exchangeOn(s, std::move(req));
  s.close();
  co_return outcome;
}

asio::awaitable<result<protocol::ctlReply>> addTunnel(clientState& st, std::string subdomain,
                                                      std::string target, exchangeTime deadline) {
  auto name = normalName(subdomain);
  if (!isValidLabel(name)) {
    co_return fail("invalid subdomain " + quote(name) + " (use a-z, 0-9 and -)");
  }
  auto to = normalizeTarget(trimSpace(target));
  if (!net::splitHostPort(to)) {
    co_return fail("invalid target " + quote(to) + ": want host:port or a bare port");
  }
  if (st.tunnels.get(name)) {
    co_return fail("this client already serves " + quote(name));
  }
  // In the set before the server is asked: a stream for the name may arrive as soon as the
  // server has registered it, before its reply reaches us.
  st.tunnels.put(name, to);
  std::string op = "add";
  std::vector<std::string> names{name};
  auto reply = co_await ctl(st, std::move(op), std::move(names), deadline);
  if (!reply) {
    st.tunnels.del(name);
    co_return reply;
  }
  st.state.persist(st.tunnels);
  logLine("tunnel added: " + name + " -> " + to);
  co_return reply;
}

asio::awaitable<result<protocol::ctlReply>> removeTunnel(clientState& st, std::string subdomain,
                                                         exchangeTime deadline) {
  auto name = normalName(subdomain);
  if (!st.tunnels.get(name)) {
    co_return fail("no tunnel named " + quote(name));
  }
  std::string op = "remove";
  std::vector<std::string> names{name};
  auto reply = co_await ctl(st, std::move(op), std::move(names), deadline);
  if (!reply) {
    co_return reply;
  }
  // Only now: until the server confirmed, it may still route streams for the name to us.
  st.tunnels.del(name);
  st.state.persist(st.tunnels);
  logLine("tunnel removed: " + name);
  co_return reply;
}

asio::awaitable<void> handlePush(mux::stream s, clientState& st, exchangeTime deadline) {
  s.setDeadline(std::chrono::steady_clock::now() + deadline);
  protocol::pushRequest req;
  if (auto got = co_await protocol::readCtl(s, req); !got) {
    s.close();
    co_return;
  }
  protocol::pushReply reply;
  bool applied = false;
  if (req.op == "rename") {
    // The names are the server's, already tested there: used exactly as received.
    auto renamed = st.tunnels.rename(req.from, req.to);
    applied = bool(renamed);
    reply.ok = applied;
    if (!renamed) {
      reply.error = renamed.error().text;
    }
  } else {
    reply.error = "unknown op " + req.op;
  }
  auto written = co_await protocol::writeMessage(s, reply);
  s.close();
  if (!applied) {
    co_return;
  }
  if (!written) {
    // The server undoes its side without our acknowledgement; so do we.
    auto undone = st.tunnels.rename(req.to, req.from);
    static_cast<void>(undone);
    logLine("rename " + req.from + " -> " + req.to +
            " reverted (server never got our ack: " + written.error().text + ")");
    co_return;
  }
  st.state.persist(st.tunnels);
  logLine("tunnel renamed by server: " + req.from + " -> " + req.to);
}

}  // namespace vesk::client
