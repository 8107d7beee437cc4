/*
 * Reads the parts of a request header that the dashboard checks. clientIP picks the address that
 * keys the sign-in limiter, and sessionToken searches every Cookie line for the session cookie.
 * checkOrigin compares the Origin's host with Host, and sameOrigin turns that result into yes or
 * no, logging each refusal.
 */
#include "admin/request_info.hpp"

#include "admin/url_parts.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "net/dial.hpp"

#include <boost/beast/http/field.hpp>

namespace vesk::dash {

namespace http = boost::beast::http;

std::string clientIP(web::requestHeader const& h, std::string_view remoteAddress) {
  auto it = h.find("X-Forwarded-For");
  if (it != h.end() && !it->value().empty()) {
    std::string_view const line = it->value();
    auto comma = line.rfind(',');
    auto last = comma == std::string_view::npos ? line : line.substr(comma + 1);
    return std::string(trimSpace(last));
  }
  return ipOnly(remoteAddress);
}

std::string ipOnly(std::string_view address) {
  auto hp = net::splitHostPort(address);
  // When no port can be split off, the address is returned unchanged.
  return hp ? hp->host : std::string(address);
}

namespace {

bool validCookieValue(std::string_view v) {
  for (unsigned char c : v) {
    // Control characters, DEL, bytes above 0x7e, '"', ';' and '\\' make the value malformed.
    if (c < 0x20 || c >= 0x7f || c == '"' || c == ';' || c == '\\') {
      return false;
    }
  }
  return true;
}

// The value of the first cookie named `name` on one Cookie line, when it is well formed.
std::optional<std::string> cookieOnLine(std::string_view line, std::string_view name) {
  while (!line.empty()) {
    auto semi = line.find(';');
    std::string_view part = trimSpace(line.substr(0, semi));
    // The rest of the line starts after ';'; with no ';' left, the loop ends after this piece.
    line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
    auto eq = part.find('=');
    // Names match exactly after trimming, so "VESK_ADMIN=x" is skipped; a bare "vesk_admin" with
    // no '=' matches with the value "".
    if (part.empty() || trimSpace(part.substr(0, eq)) != name) {
      continue;
    }
    std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    if (value.size() > 1 && value.front() == '"' && value.back() == '"') {
      // One pair of surrounding quotes is dropped: "\"abc\"" gives abc.
      value = value.substr(1, value.size() - 2);
    }
    // A malformed value does not end the search; a later cookie with the same name can still
    // match.
    if (validCookieValue(value)) {
      return std::string(value);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string sessionToken(web::requestHeader const& h) {
  for (auto const& field : h) {
    if (field.name() != http::field::cookie) {
      continue;
    }
    // Cookie lines are tried in order, and a line with no valid session cookie passes the search
    // on to the next line.
    if (auto v = cookieOnLine(field.value(), sessionCookie)) {
      return *v;
    }
  }
  return {};
}

originCheck checkOrigin(std::string_view origin, std::string_view host) {
  if (origin.empty()) {
    return originCheck::accepted;
  }
  auto h = urlHost(origin);
  if (!h || h->empty()) {
    return originCheck::opaque;
  }
  return lowerASCII(*h) == lowerASCII(host) ? originCheck::accepted : originCheck::crossOrigin;
}

bool sameOrigin(web::requestHeader const& h) {
  std::string_view const origin = h[http::field::origin];
  std::string_view const host = h[http::field::host];
  switch (checkOrigin(origin, host)) {
    case originCheck::accepted:
      return true;
    case originCheck::opaque:
      logLine("admin: rejecting request with opaque/unparseable Origin " + quote(origin) +
              " (Host=" + quote(host) + ")");
      return false;
    case originCheck::crossOrigin:
      logLine("admin: rejecting cross-origin request Origin=" + quote(origin) +
              " Host=" + quote(host));
      return false;
  }
  // Only reached for a value outside the three named cases.
  return false;
}

}  // namespace vesk::dash
