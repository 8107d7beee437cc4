// The JSON API behind the dashboard page: the tunnel list, disconnect, rename, reserved names.

#include "admin/admin.hpp"
#include "admin/answer.hpp"
#include "admin/replies.hpp"
#include "admin/tunnel_list.hpp"
#include "common/json.hpp"
#include "common/label.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "mux/session.hpp"
#include "server/live_control.hpp"
#include "web/json_body.hpp"

#include <boost/json/object.hpp>

#include <array>

namespace vesk {

namespace asio = boost::asio;
namespace http = web::http;
using namespace dash;

namespace {


bool postOnly(web::exchange& ex, answer& out) {
  if (ex.header().method_string() == "POST") {
    return true;
  }
  writeError(out.res, http::status::method_not_allowed, "POST only");
  return false;
}

std::string normalised(std::string_view name) {
  return lowerASCII(trimSpace(name));
}

void closeSession(tunnelClient& c) {
  if (c.sess) {
    c.sess->close();
  }
}

// The client did not confirm a rename: the registry maps the old name again and the session is
// reset, so that the client reconnects and announces the names it really serves.
void undoRename(server& srv, std::shared_ptr<tunnelClient> const& c, std::string const& from,
                std::string const& to, std::string const& why, answer& out) {
  (void)srv.reg.rename(c, to, from);
  closeSession(*c);
  logLine("admin: rename " + quote(from) + " -> " + quote(to) + " failed (" + why +
          "); reset the session to resynchronise");
  writeError(out.res, http::status::bad_gateway,
             "client did not accept the rename (its tunnel is reconnecting): " + why);
}

void answerRenamed(server& srv, std::string const& from, std::string const& to, answer& out) {
  if (srv.closeIdleStreams) {
    srv.closeIdleStreams();  // pooled streams to the old name must not serve the new one
  }
  logLine("admin: renamed " + quote(from) + " -> " + quote(to));
  boost::json::object o;
  o["ok"] = true;
  o["url"] = publicURL(to, srv.domain);
  writeJSON(out.res, http::status::ok, o);
}

}  // namespace

asio::awaitable<bool> admin::decodeJSON(web::exchange& ex, answer& out,
                                        std::span<jsonField const> fields) {
  auto v = co_await web::readJSONValue(ex);
  // A null body names no member: every field stays empty.
  bool const ok = v && (v->is_null() || bindFields(*v, fields, unknownMembers::refuse));
  if (!ok) {
    writeError(out.res, http::status::bad_request, "bad request body");
  }
  co_return ok;
}

asio::awaitable<void> admin::handleTunnels(web::exchange&, answer& out) {
  auto const clients = srv_.reg.snapshot();
  auto measure = measureRTTs(clients, settings_.pingCutoff);
  auto const rtts = co_await std::move(measure);
  writeJSONText(out.res, http::status::ok,
                tunnelListJSON(srv_.domain, srv_.reserved.list(), clients, rtts));
}

asio::awaitable<void> admin::handleDisconnect(web::exchange& ex, answer& out) {
  std::string id;
  std::array<jsonField, 1> const fields{{{"id", &id}}};
  if (!postOnly(ex, out)) {
    co_return;
  }
  bool const decoded = co_await decodeJSON(ex, out, fields);
  if (!decoded) {
    co_return;
  }
  auto c = srv_.reg.byId(id);
  if (!c) {
    writeError(out.res, http::status::not_found, "no such tunnel");
    co_return;
  }
  auto const subs = srv_.reg.subsOf(c);
  // The client's connection task notices, releases its names and the client reconnects.
  closeSession(*c);
  logLine("admin: disconnected client " + id + " (" + listText(subs) + ")");
  writeOK(out.res);
}

asio::awaitable<void> admin::handleRename(web::exchange& ex, answer& out) {
  std::string id;
  std::string from;
  std::string to;
  std::array<jsonField, 3> const fields{{{"id", &id}, {"from", &from}, {"to", &to}}};
  if (!postOnly(ex, out)) {
    co_return;
  }
  bool const decoded = co_await decodeJSON(ex, out, fields);
  if (!decoded) {
    co_return;
  }
  from = normalised(from);
  to = normalised(to);
  if (!isValidLabel(to)) {
    writeError(out.res, http::status::bad_request,
               "invalid subdomain (use a-z, 0-9 and -, max 63 chars)");
    co_return;
  }
  if (srv_.reserved.isReserved(to)) {
    writeError(out.res, http::status::bad_request, "\"" + to + "\" is reserved");
    co_return;
  }
  auto c = srv_.reg.byId(id);
  if (!c) {
    writeError(out.res, http::status::not_found, "no such tunnel");
    co_return;
  }
  if (auto moved = srv_.reg.rename(c, from, to); !moved) {
    writeError(out.res, http::status::bad_request, moved.error().text);
    co_return;
  }
  // The registry moves first; the client is asked next, and the move is undone if it does not
  // confirm.
  auto push = pushRename(*c, from, to);
  auto const pushed = co_await std::move(push);
  if (!pushed) {
    undoRename(srv_, c, from, to, pushed.error().text, out);
    co_return;
  }
  answerRenamed(srv_, from, to, out);
}

asio::awaitable<void> admin::handleReserved(web::exchange& ex, answer& out) {
  std::string action;
  std::string name;
  std::array<jsonField, 2> const fields{{{"action", &action}, {"name", &name}}};
  if (!postOnly(ex, out)) {
    co_return;
  }
  bool const decoded = co_await decodeJSON(ex, out, fields);
  if (!decoded) {
    co_return;
  }
  result<void> done;
  if (action == "add") {
    done = srv_.reserved.add(name);
  } else if (action == "remove") {
    done = srv_.reserved.remove(name);
  } else {
    writeError(out.res, http::status::bad_request, "action must be add or remove");
    co_return;
  }
  if (!done) {
    writeError(out.res, http::status::bad_request, done.error().text);
    co_return;
  }
  logLine("admin: reserved " + action + " " + quote(normalised(name)));
  writeOK(out.res);
}

}  // namespace vesk
