#include "client_api/guard_local.hpp"

#include "common/text.hpp"
#include "net/dial.hpp"

namespace vesk::client_api {

namespace http = boost::beast::http;

namespace {

// The scheme's length including "://" for an absolute-form target, else 0.
std::size_t schemeLength(std::string_view target) {
  auto sep = target.find("://");
  // A target starting with "://" has no scheme and is treated as origin-form.
  if (sep == std::string_view::npos || sep == 0) {
    return 0;
  }
  for (char c : target.substr(0, sep)) {
    bool const ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '-' || c == '.';
    if (!ok) {
      return 0;
    }
  }
  return sep + 3;
}

}  // namespace

std::string_view requestPath(std::string_view target) {
  if (auto skip = schemeLength(target); skip > 0) {
    target = target.substr(skip);
    auto slash = target.find_first_of("/?#");
    target = slash == std::string_view::npos ? std::string_view{} : target.substr(slash);
  }
  // The fragment is cut off before targetPath sees the target.
  return web::targetPath(target.substr(0, target.find('#')));
}

std::string requestHost(web::requestHeader const& h, std::string_view target) {
  if (auto skip = schemeLength(target); skip > 0) {
    auto rest = target.substr(skip);
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    // User information before an "@" is not part of the host.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority = authority.substr(at + 1);
    }
    if (!authority.empty()) {
      return std::string(authority);
    }
  }
  return std::string(h[http::field::host]);
}

std::optional<std::string> guardLocal(web::requestHeader const& h, std::string_view target) {
  std::string host = requestHost(h, target);
  // Drops a port when one is present; a host without a port is kept as is.
  if (auto hp = net::splitHostPort(host)) {
    host = hp->host;
  }
  // Brackets are trimmed from both ends, so "[::1]" matches "::1" whether or not the splitting
  // removed them; a host made only of brackets becomes empty and is forbidden.
  auto first = host.find_first_not_of("[]");
  auto last = host.find_last_not_of("[]");
  host = first == std::string::npos ? std::string{} : host.substr(first, last - first + 1);
  host = lowerASCII(host);
  if (host != "127.0.0.1" && host != "localhost" && host != "::1") {
    return "forbidden host";
  }
  // Any non-empty Origin is refused, even one naming a loopback page.
  if (!h["Origin"].empty()) {
    return "forbidden origin";
  }
  return std::nullopt;
}

}  // namespace vesk::client_api
