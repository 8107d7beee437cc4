#pragma once
// Admission of tunnel clients: one task per control connection runs the server side of the
// session, tests the handshake, registers the client, serves its later streams and releases its
// names when the session ends.

#include "server/server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <string>
#include <vector>

namespace vesk {

// Serves one accepted control connection for its whole life; `tls` is null for plain TCP.
// The connection is closed when it returns.
boost::asio::awaitable<void> handleClient(server& srv, boost::asio::ip::tcp::socket socket,
                                          boost::asio::ssl::context* tls);

// The normalised names of a handshake, or the refusal text for the client.
struct admissionDecision {
  std::vector<std::string> names;
  std::string refusal;
};
admissionDecision decideAdmission(server const& srv, std::string_view token,
                                  std::vector<std::string> const& requested);

}  // namespace vesk
