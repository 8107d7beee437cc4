#pragma once
// What the dashboard reads from a request besides its path: the client address that keys the
// sign-in limiter, the session cookie, and whether the Origin header names this host. Pure
// functions of the request header; safe from any thread.

#include "web/exchange.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vesk::dash {

inline constexpr char sessionCookie[] = "vesk_admin";
inline constexpr char csrfHeader[] = "X-CSRF-Token";

// The last piece of the first X-Forwarded-For line (the nearest proxy's client), trimmed;
// without that header, the host part of the connection's remote address.
std::string clientIP(web::requestHeader const& h, std::string_view remoteAddress);

// The host of "host:port" without IPv6 brackets; any other text unchanged.
std::string ipOnly(std::string_view address);

// The value of the first well-formed cookie named vesk_admin over all Cookie lines; "" if none.
std::string sessionToken(web::requestHeader const& h);

enum class originCheck { accepted, opaque, crossOrigin };
// No Origin (or an empty one) is accepted; an Origin without a host (such as null) or one that
// does not parse is opaque; otherwise its host[:port] must equal Host, ignoring letter case.
originCheck checkOrigin(std::string_view origin, std::string_view host);

// checkOrigin on the request, writing the refusal's log line.
bool sameOrigin(web::requestHeader const& h);

}  // namespace vesk::dash
