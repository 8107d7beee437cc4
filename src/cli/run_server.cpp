/*
 * Builds and runs the public server from flags and the environment. It parses the flags and makes
 * the server with its reserved names, then optionally the dashboard. Next come the stream pool and
 * reverse proxy, the control listener with its TLS context, and the HTTP listener with its router.
 * Everything runs on one io_context driven by io.run on the calling thread. The pool, proxy,
 * dashboard and TLS context are locals that the spawned work reaches by reference or pointer, so
 * they must outlive io.run.
 */
#include "cli/run_server.hpp"

#include "admin/admin.hpp"
#include "common/flag_set.hpp"
#include "common/log.hpp"
#include "common/spawn.hpp"
#include "common/text.hpp"
#include "net/accept_loop.hpp"
#include "net/listen.hpp"
#include "net/tls.hpp"
#include "server/admission.hpp"
#include "server/control_cert.hpp"
#include "server/reverse_proxy.hpp"
#include "server/routing.hpp"
#include "server/server.hpp"
#include "server/stream_pool.hpp"
#include "server/tunnel_dialer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstdlib>
#include <memory>
#include <optional>

namespace vesk {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

struct serverFlags {
  std::string domain;
  std::string token;
  std::string http;
  std::string control;
  std::string stateDir;
  std::string reserved;
  std::string adminSubdomain;
  std::int64_t maxTunnels = 0;
  bool noTLS = false;
};

// An unset variable gives an empty string, as does one set to empty.
std::string envOr(char const* name) {
  char const* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

void defineFlags(flagSet& fs, serverFlags& f) {
  fs.stringVar(&f.domain, "domain", "", "base domain, e.g. tunnel.example.com (required)");
  // The environment is read when the flag is defined, so it serves only as the default and an
  // explicit -token wins.
  fs.stringVar(&f.token, "token", envOr("VESK_TOKEN"), "shared auth token (default $VESK_TOKEN)");
  fs.markSecret("token");
  fs.stringVar(&f.http, "http", "127.0.0.1:8080", "HTTP listen address (put Caddy/nginx in front)");
  fs.stringVar(&f.control, "control", ":7000", "tunnel control listen address");
  fs.stringVar(&f.stateDir, "state-dir", "state",
               "directory for the control TLS key/cert and reserved list");
  fs.stringVar(&f.reserved, "reserved", "www,tunnel",
               "comma-separated subdomains clients may not claim");
  fs.stringVar(&f.adminSubdomain, "admin-subdomain", "admin",
               "subdomain that serves the management dashboard");
  fs.intVar(&f.maxTunnels, "max-tunnels", 200, "maximum number of concurrent tunnel clients");
  fs.boolVar(&f.noTLS, "no-tls", false, "plain TCP control connection (testing only)");
}

// Every control connection gets its own admission task; a temporary accept failure is retried,
// and only a broken listener ends the server.
asio::awaitable<void> controlAcceptLoop(server& srv, tcp::acceptor& listener,
                                        asio::ssl::context* tls) {
  auto ex = listener.get_executor();
  // Each accepted socket gets its own task, so admission of one connection does not hold up the
  // next accept.
  auto onAccept = [&srv, tls, ex](tcp::socket s) {
    spawnTask(ex, handleClient(srv, std::move(s), tls), "control connection");
  };
  auto ec = co_await net::acceptLoop(listener, onAccept, "control accept");
  fatal("control accept: " + ec.message());
}

// Loads or makes the control certificate and logs its fingerprint; a failure is fatal.
asio::ssl::context controlTLS(std::string const& stateDir) {
  auto cert = loadOrCreateCert(stateDir);
  if (!cert) {
    fatal("control cert: " + cert.error().text);
  }
  logLine("control cert fingerprint (give this to clients): " + cert->fingerprint);
  auto ctx = net::makeServerTLSContext(cert->pair);
  if (!ctx) {
    fatal("control cert: " + ctx.error().text);
  }
  return std::move(*ctx);
}

}  // namespace

int runServer(std::vector<std::string> const& args) {
  serverFlags f;
  flagSet fs{"server"};
  defineFlags(fs, f);
  parseOrExit(fs, args);
  if (f.domain.empty() || f.token.empty()) {
    fatal("server: -domain and -token (or $VESK_TOKEN) are required");
  }
  // The admin subdomain is lowercased and appended to the base reserved names. For example,
  // -reserved www,tunnel with -admin-subdomain Admin gives www, tunnel, admin. The domain is
  // lowercased too.
  auto const adminSub = lowerASCII(f.adminSubdomain);
  auto reservedBase = splitAll(f.reserved, ',');
  reservedBase.push_back(adminSub);
  auto const domain = lowerASCII(f.domain);
  server srv{domain, f.token, f.maxTunnels, reservedBase,
             std::filesystem::path(f.stateDir) / reservedFile};

  // The hint tells Asio that one thread runs this context, and only this thread calls io.run.
  asio::io_context io{1};
  std::unique_ptr<admin> dashboard;
  // The dashboard exists only when ADMIN_PASSWORD_HASH is non-empty. Otherwise dashboard stays
  // null and the router receives a null pointer.
  if (auto hash = envOr("ADMIN_PASSWORD_HASH"); !hash.empty()) {
    auto made = newAdmin(srv, adminSub + "." + domain, std::move(hash), io.get_executor());
    if (!made) {
      fatal("admin: " + made.error().text);
    }
    dashboard = std::move(*made);
    logLine("admin dashboard enabled at https://" + adminSub + "." + domain);
  } else {
    logLine("admin dashboard disabled (set ADMIN_PASSWORD_HASH to enable)");
  }
  // The one reverse proxy and its transport; nothing but dialTunnel ever makes a connection.
  streamPool pool{io.get_executor(),
                  [&srv](std::string address) { return dialTunnel(srv, std::move(address)); }};
  reverseProxy proxy{pool};
  // The hook captures pool by reference; pool lives until runServer returns, which is after
  // io.run.
  srv.closeIdleStreams = [&pool] { pool.closeIdle(); };
  auto control = net::listenTCP(io.get_executor(), f.control);
  if (!control) {
    fatal("control listen: " + control.error().text);
  }
  // With -no-tls, tls stays empty and the accept loop receives nullptr.
  std::optional<asio::ssl::context> tls;
  if (!f.noTLS) {
    tls.emplace(controlTLS(f.stateDir));
  }
  spawnTask(io.get_executor(), controlAcceptLoop(srv, *control, tls ? &*tls : nullptr),
            "control accept loop");
  logLine("control listening on " + f.control + " (domain=" + domain + ")");
  logLine("HTTP listening on " + f.http);
  auto http = net::listenTCP(io.get_executor(), f.http);
  if (!http) {
    fatal(http.error().text);
  }
  publicRouter router{srv, dashboard.get(), adminSub + "." + domain, &proxy};
  // An exception from serveHTTP is rethrown out of io.run; a plain return passes its error code to
  // fatal.
  asio::co_spawn(io, web::serveHTTP(*http, router, web::httpTimeouts{}, "http accept"),
                 [](std::exception_ptr e, boost::system::error_code ec) {
                   if (e) {
                     std::rethrow_exception(e);
                   }
                   fatal(ec.message());
                 });
  io.run();
  // Reached only if io.run returns.
  return 1;
}

}  // namespace vesk
