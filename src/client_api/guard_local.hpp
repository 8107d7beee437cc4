#pragma once
// The local API's only protection besides its loopback listener: requests must name a loopback
// host (a page elsewhere cannot reach the API through DNS rebinding) and must carry no Origin
// (a browser adds one to every cross-site request that could change something). Pure function.

#include "web/exchange.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vesk::client_api {

// The request's host: the authority of an absolute request target, else the Host header.
std::string requestHost(web::requestHeader const& h, std::string_view target);

// The path of a request target, also of an absolute one ("http://h/p?q" gives "/p").
std::string_view requestPath(std::string_view target);

// Nothing when the request may pass; otherwise the plain-text answer for a 403: "forbidden
// host" or "forbidden origin".
std::optional<std::string> guardLocal(web::requestHeader const& h, std::string_view target);

}  // namespace vesk::client_api
