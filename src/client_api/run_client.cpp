/*
 * Runs the tunnel client process. It parses the flags, checks the required ones and builds the
 * client state from the persisted file and the -tunnel baseline. It then runs the local API and
 * the connection loop together on one single-threaded event loop. The process ends when
 * connectionLoop completes: a normal return exits with status 1, and an exception propagates out
 * of io.run().
 */
#include "client_api/run_client.hpp"

#include "client/connection_loop.hpp"
#include "client/tunnel_flags.hpp"
#include "client_api/local_api.hpp"
#include "common/flag_set.hpp"
#include "common/log.hpp"
#include "common/version.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>

namespace vesk::client {

namespace {

// Every flag value of the client command, filled in by defineFlags during parsing.
struct clientFlags {
  std::string server;
  std::string api;
  std::string state;
  sessionOptions session;
  tunnelFlags tunnels;
};

// An unset variable yields an empty string, which later checks treat as not given.
std::string envOr(char const* name) {
  char const* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

void defineFlags(flagSet& fs, clientFlags& f) {
  fs.stringVar(&f.server, "server", "", "server control address, e.g. vps.example.com:7000 (required)");
  // The default comes from the environment, and marking the flag secret covers the token whether
  // it was typed or inherited.
  fs.stringVar(&f.session.token, "token", envOr("VESK_TOKEN"), "shared auth token (default $VESK_TOKEN)");
  fs.markSecret("token");
  fs.boolVar(&f.session.noTLS, "no-tls", false, "plain TCP control connection (testing only)");
  fs.boolVar(&f.session.insecure, "insecure", false, "skip TLS certificate verification");
  fs.stringVar(&f.session.fingerprint, "fingerprint", envOr("VESK_FINGERPRINT"),
               "SHA-256 fingerprint of the server's control certificate (printed by the server at "
               "startup)");
  fs.stringVar(&f.api, "api", std::string(defaultAPIAddr),
               "local management API address (\"\" disables it)");
  fs.stringVar(&f.state, "state", "",
               "file to persist runtime tunnel changes to (\"\" keeps them in memory only)");
  // Each -tunnel occurrence is handed to the tunnel flags, whose result decides whether parsing
  // accepts it.
  fs.funcVar("tunnel", "subdomain=host:port to expose (repeatable, port alone means 127.0.0.1)",
             [&f](std::string_view v) { return f.tunnels.set(v); });
}

}  // namespace

int runClient(std::vector<std::string> const& args) {
  clientFlags f;
  flagSet fs{"client"};
  defineFlags(fs, f);
  parseOrExit(fs, args);
  // The tunnel check uses the table built from the -tunnel flags, so at least one must parse.
  if (f.server.empty() || f.session.token.empty() || f.tunnels.table().empty()) {
    fatal("client: -server, -token (or $VESK_TOKEN) and at least one -tunnel are required");
  }
  // A fingerprint is required unless TLS is off or verification is skipped.
  if (!f.session.noTLS && !f.session.insecure && f.session.fingerprint.empty()) {
    fatal("client: -fingerprint (or $VESK_FINGERPRINT) is required; the server prints it at startup");
  }
  auto const& baseline = f.tunnels.table();
  // The persisted file is loaded against the -tunnel baseline, and the state keeps both the server
  // address and the state path.
  clientState st{loadPersisted(f.state, baseline), f.server, f.state, baseline};
  // Hands the starting tunnel table to the state store before the API or the loop run.
  st.state.persist(st.tunnels);

  boost::asio::io_context io{1};
  if (!f.api.empty()) {
    // A failure to listen has been logged; the client runs on without its local API.
    auto api = client_api::serveClientAPI(io.get_executor(), st, f.api);
    static_cast<void>(api);
  }
  bool rejected = false;
  // The handler sets `rejected` only when the loop returns without an exception.
  boost::asio::co_spawn(io, connectionLoop(st, f.session), [&rejected, &io](std::exception_ptr e) {
    if (e) {
      std::rethrow_exception(e);
    }
    rejected = true;
    io.stop();  // the local API's tasks would otherwise keep the process running
  });
  io.run();
  // 1 after the connection loop has ended; 0 only if io.run() returned before it completed.
  return rejected ? 1 : 0;
}

}  // namespace vesk::client
