#pragma once
// The status of a running client as its local API shows it: the connection, the state file and
// every tunnel with its public URL. Plain records, built from the client state by the API and
// decoded from the API's answers by the management commands.

#include "client/client_state.hpp"
#include "common/result.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::client_api {

struct apiLocalTunnel {
  std::string subdomain;
  std::string target;
  std::string url;  // empty while the domain is unknown
};

struct apiLocalStatus {
  bool connected = false;
  std::string server;
  std::string domain;           // from the last good handshake; kept after a disconnect
  std::int64_t connectedAt = 0;  // seconds since 1970 while connected, else 0
  bool persistent = false;
  std::string statePath;
  std::vector<apiLocalTunnel> tunnels;  // sorted by subdomain
};

// The current status. Connected means a session is held and it has not ended.
apiLocalStatus status(client::clientState const& st);

// The JSON object of the API's answers: keys in declared order, "domain", "connectedAt" and
// "statePath" left out when empty, "tunnels" always a list.
boost::json::value encodeStatus(apiLocalStatus const& s);

// Reads an answer back: keys matched in any letter case, unknown keys ignored, null leaves a
// field empty; a value of the wrong JSON type fails.
result<apiLocalStatus> decodeStatus(boost::json::value const& v);

}  // namespace vesk::client_api
