/*
 * Handles control requests that arrive on streams a connected client opens, and renames the server
 * pushes to a client. applyCtl picks the add, remove or list helper, each of which changes names
 * only through srv.reg under the registry's lock. Every successful reply is the client's full
 * current name list with URLs. handleCtlStream reads one request within a deadline, applies it,
 * writes the reply and closes the stream. pushRename opens its own stream on the client's session
 * and writes a push marker, then a rename request, then reads the answer, stopping at the first
 * failure.
 */
#include "server/live_control.hpp"

#include "common/label.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "mux/errors.hpp"
#include "mux/session.hpp"
#include "protocol/stream_io.hpp"

#include <utility>

namespace vesk {

namespace asio = boost::asio;

namespace {

protocol::ctlReply refusal(std::string text) {
  protocol::ctlReply reply;
  reply.error = std::move(text);
  return reply;
}

// Every name the client serves now, in registration order, with its public URL.
protocol::ctlReply listReply(server& srv, std::shared_ptr<tunnelClient> const& c) {
  protocol::ctlReply reply;
  reply.ok = true;
  reply.subdomains = srv.reg.subsOf(c);
  for (auto const& name : reply.subdomains) {
    reply.urls.push_back(publicURL(name, srv.domain));
  }
  return reply;
}

protocol::ctlReply addNames(server& srv, std::shared_ptr<tunnelClient> const& c,
                            std::vector<std::string> const& given) {
  // The count limit is checked on the raw list before any name is validated. The registry checks
  // again later, counting the names the client already serves.
  if (given.empty()) {
    return refusal("no subdomains given");
  }
  if (given.size() > maxSubdomainsPerClient) {
    return refusal("too many subdomains requested (max " +
                   std::to_string(maxSubdomainsPerClient) + ")");
  }
  std::vector<std::string> names;
  names.reserve(given.size());
  // Each name is trimmed and lower-cased. The first invalid or reserved name refuses the whole
  // request, and nothing is registered because registration only happens after this loop.
  for (auto const& raw : given) {
    auto name = lowerASCII(trimSpace(raw));
    if (!isValidLabel(name)) {
      return refusal("invalid subdomain " + quote(name));
    }
    if (srv.reserved.isReserved(name)) {
      return refusal("subdomain " + quote(name) + " is reserved");
    }
    names.push_back(std::move(name));
  }
  // A request still in flight when its client's session ended must not leave names behind
  // that point at a dead session: admission has already released (or is releasing) the client.
  if (c->sessionClosed()) {
    return refusal(mux::make_error_code(mux::error::sessionShutdown).message());
  }
  // The registry can refuse when the total exceeds maxSubdomainsPerClient or when another live
  // client holds one of the names. Either way it changes nothing.
  if (auto added = srv.reg.addSubs(c, names); !added) {
    return refusal(added.error().text);
  }
  logLine("client " + c->remoteAddr + " added " + listText(names));
  return listReply(srv, c);
}

protocol::ctlReply removeNames(server& srv, std::shared_ptr<tunnelClient> const& c,
                               std::vector<std::string> const& given) {
  std::vector<std::string> names;
  names.reserve(given.size());
  // No validation here: names the client does not hold are skipped by removeSubs, so the log line
  // lists only the names actually removed.
  for (auto const& raw : given) {
    names.push_back(lowerASCII(trimSpace(raw)));
  }
  auto removed = srv.reg.removeSubs(c, names);
  // Pooled idle streams may lead to a name this client no longer serves.
  if (srv.closeIdleStreams) {
    srv.closeIdleStreams();
  }
  logLine("client " + c->remoteAddr + " removed " + listText(removed));
  return listReply(srv, c);
}

}  // namespace

protocol::ctlReply applyCtl(server& srv, std::shared_ptr<tunnelClient> const& c,
                            std::string const& op, std::vector<std::string> const& names) {
  if (op == "add") {
    return addNames(srv, c, names);
  }
  if (op == "remove") {
    return removeNames(srv, c, names);
  }
  if (op == "list") {
    return listReply(srv, c);
  }
  return refusal("unknown op " + quote(op));
}

asio::awaitable<void> handleCtlStream(server& srv, std::shared_ptr<tunnelClient> c, mux::stream s,
                                      std::chrono::steady_clock::duration deadline) {
  // The single deadline covers both reading the request and writing the reply.
  s.setDeadline(std::chrono::steady_clock::now() + deadline);
  protocol::ctlRequest req;
  auto got = co_await protocol::readCtl(s, req);
  if (got) {
    auto reply = applyCtl(srv, c, req.op, req.subdomains);
    // A reply that cannot be written changes nothing: the request has been applied already.
    auto written = co_await protocol::writeMessage(s, reply);
    static_cast<void>(written);
  }
  s.close();
}

asio::awaitable<result<void>> pushRename(tunnelClient& c, std::string from, std::string to) {
  // Uses the default push deadline from exchangeDeadlines.
  auto pushed = co_await pushRename(c, std::move(from), std::move(to),
                                    protocol::exchangeDeadlines{}.pushServer);
  co_return pushed;
}

asio::awaitable<result<void>> pushRename(tunnelClient& c, std::string from, std::string to,
                                         std::chrono::steady_clock::duration deadline) {
  // Without a session no stream is opened, and the failure reads as a session shutdown.
  if (!c.sess) {
    co_return fail(mux::make_error_code(mux::error::sessionShutdown).message());
  }
  auto [ec, s] = co_await c.sess->openStream();
  if (ec) {
    co_return fail(ec.message());
  }
  // One deadline for both writes and the wait for the answer.
  s.setDeadline(std::chrono::steady_clock::now() + deadline);
  // Each step runs only if the previous one succeeded. Once opened, the stream is closed on every
  // path before the result is returned.
  auto outcome = co_await protocol::writePushMarker(s);
  protocol::pushReply reply;
  if (outcome) {
    protocol::pushRequest req{"rename", std::move(from), std::move(to)};
    outcome = co_await protocol::writeMessage(s, req);
  }
  if (outcome) {
    outcome = co_await protocol::readCtl(s, reply);
  }
  s.close();
  if (!outcome) {
    co_return outcome;
  }
  // The transfer succeeded, but the client refused; its error text is returned unchanged.
  if (!reply.ok) {
    co_return fail(reply.error);
  }
  co_return result<void>{};
}

}  // namespace vesk
