/*
 * Converts between the client state, the apiLocalStatus record and the JSON of the API's answers.
 * status snapshots the session view and the tunnel table, and encodeStatus writes the object the
 * API sends. decodeStatus, with decodeTunnels, reads that object back for the management commands,
 * so the two sides must agree on key names.
 */
#include "client_api/local_status.hpp"

#include "common/json.hpp"
#include "common/text.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <array>
#include <chrono>

namespace vesk::client_api {

namespace json = boost::json;

apiLocalStatus status(client::clientState const& st) {
  auto view = st.session();
  apiLocalStatus s;
  // The session pointer may be null; a held session that has closed also counts as not connected.
  s.connected = view.sess && !view.sess->isClosed();
  s.server = st.serverAddr;
  s.domain = view.domain;
  if (s.connected) {
    // Seconds since the epoch of the session time point's clock; left 0 when disconnected, so
    // encodeStatus omits it.
    s.connectedAt = std::chrono::duration_cast<std::chrono::seconds>(
                        view.connectedAt.time_since_epoch())
                        .count();
  }
  s.statePath = st.state.path();
  // Persistence is inferred solely from a non-empty state file path.
  s.persistent = !s.statePath.empty();
  // The table is ordered by key bytes: already sorted by subdomain.
  for (auto const& [sub, target] : st.tunnels.all()) {
    std::string url = s.domain.empty() ? std::string{} : "https://" + sub + "." + s.domain;
    s.tunnels.push_back(apiLocalTunnel{sub, target, std::move(url)});
  }
  return s;
}

json::value encodeStatus(apiLocalStatus const& s) {
  json::object o;
  o["connected"] = s.connected;
  o["server"] = s.server;
  if (!s.domain.empty()) {
    o["domain"] = s.domain;
  }
  // Zero, the disconnected value, is left out of the JSON.
  if (s.connectedAt != 0) {
    o["connectedAt"] = s.connectedAt;
  }
  o["persistent"] = s.persistent;
  if (!s.statePath.empty()) {
    o["statePath"] = s.statePath;
  }
  json::array tunnels;
  for (auto const& t : s.tunnels) {
    json::object row;
    row["subdomain"] = t.subdomain;
    row["target"] = t.target;
    // The URL is always written, even when empty.
    row["url"] = t.url;
    tunnels.push_back(std::move(row));
  }
  o["tunnels"] = std::move(tunnels);
  return o;
}

namespace {

result<void> decodeTunnels(json::value const& v, std::vector<apiLocalTunnel>& out) {
  // A null list leaves the tunnels empty rather than failing.
  if (v.is_null()) {
    return {};
  }
  if (!v.is_array()) {
    return fail("json: cannot unmarshal a non-list into field \"tunnels\"");
  }
  for (auto const& item : v.get_array()) {
    apiLocalTunnel t;
    // A null entry still adds a row, with all three fields empty.
    if (!item.is_null()) {
      std::array<jsonField, 3> const fields{{
          {"subdomain", &t.subdomain},
          {"target", &t.target},
          {"url", &t.url},
      }};
      if (auto r = bindFields(item, fields, unknownMembers::ignore); !r) {
        return r.error();
      }
    }
    out.push_back(std::move(t));
  }
  return {};
}

}  // namespace

result<apiLocalStatus> decodeStatus(json::value const& v) {
  apiLocalStatus s;
  // A null answer decodes as the default, disconnected status.
  if (v.is_null()) {
    return s;
  }
  std::array<jsonField, 6> const fields{{
      {"connected", &s.connected},
      {"server", &s.server},
      {"domain", &s.domain},
      {"connectedAt", &s.connectedAt},
      {"persistent", &s.persistent},
      {"statePath", &s.statePath},
  }};
  if (auto r = bindFields(v, fields, unknownMembers::ignore); !r) {
    return r.error();
  }
  for (auto const& member : v.get_object()) {
    // The key is matched in any letter case; each matching member clears and re-decodes the list,
    // so the last one wins.
    if (lowerASCII(member.key()) != "tunnels") {
      continue;
    }
    s.tunnels.clear();
    if (auto r = decodeTunnels(member.value(), s.tunnels); !r) {
      return r.error();
    }
  }
  return s;
}

}  // namespace vesk::client_api
