#pragma once
// The server record: built once at start-up and shared by reference with every task of the
// server for the life of the process. Written only before the listeners start; the objects it
// holds guard themselves.

#include "mux/settings.hpp"
#include "server/registry.hpp"
#include "server/reserved_store.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vesk {

// Time-outs of the server's side of the control protocol; tests shrink them.
struct serverTimings {
  std::chrono::milliseconds handshakeTimeout{15000};  // TLS, session start and handshake
  mux::settings session;
};

struct server {
  server(std::string baseDomain, std::string sharedToken, std::int64_t maxTunnels,
         std::vector<std::string> const& reservedBase, std::filesystem::path reservedPath,
         serverTimings t = {})
      : domain(std::move(baseDomain)),
        token(std::move(sharedToken)),
        reg(maxTunnels),
        reserved(reservedBase, std::move(reservedPath)),
        timings(t) {}

  server(server const&) = delete;
  server& operator=(server const&) = delete;

  std::string const domain;  // lower case
  std::string const token;   // exactly as configured; never logged
  registry reg;
  reservedStore reserved;
  serverTimings const timings;
  // Drops every pooled idle stream of the reverse proxy: called whenever the owner of a name may
  // have changed (a client left, removed names, or a name was renamed). Set at start-up.
  std::function<void()> closeIdleStreams;
};

// "https://NAME.DOMAIN", the public URL of a subdomain.
std::string publicURL(std::string_view name, std::string_view domain);

}  // namespace vesk
