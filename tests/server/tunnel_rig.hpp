#pragma once
// A connected tunnel client for proxy tests: a server record holding "app" for a client whose
// server-role session talks over a socket pair to a client-role session (the home side). Build it
// on the test's event loop; it closes both sessions when it goes.

#include "support/raw_peer.hpp"
#include "support/run_under_deadline.hpp"
#include "protocol/stream_io.hpp"
#include "server/server.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

namespace vesk::test {

inline std::filesystem::path absentReservedFile() {
  return std::filesystem::temp_directory_path() / "vesk-proxy-test-absent" / "reserved.json";
}

struct tunnelRig {
  explicit tunnelRig(boost::asio::any_io_executor ex)
      : srv("example.test", "token", 10, {}, absentReservedFile()),
        pair(connectedSessions(std::move(ex))),
        c(std::make_shared<tunnelClient>()) {
    c->id = "c1";
    c->sess = pair.server;
    c->subdomains = {"app"};
    auto added = srv.reg.add(c);
    require(added.has_value(), "register the client");
  }
  ~tunnelRig() {
    pair.client->close();
    pair.server->close();
  }
  tunnelRig(tunnelRig const&) = delete;
  tunnelRig& operator=(tunnelRig const&) = delete;

  server srv;
  sessionPair pair;
  std::shared_ptr<tunnelClient> c;
};

// The home side takes the next stream the server opened and reads its header line.
inline boost::asio::awaitable<std::pair<mux::stream, std::string>> acceptData(tunnelRig& rig) {
  auto [ec, s] = co_await rig.pair.client->acceptStream();
  require(!ec, "accept a data stream: " + ec.message());
  auto line = co_await protocol::readLine(s);
  require(line.has_value(), "read the header line");
  co_return std::pair{s, *line};
}

}  // namespace vesk::test
