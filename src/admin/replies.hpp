#pragma once
// How dashboard answers are written: the security headers every answer carries, JSON bodies,
// redirects and plain texts, all filled into the one response object of a request.

#include "web/exchange.hpp"

#include <boost/json/value.hpp>

#include <string_view>

namespace vesk::dash {

// The general headers of every dashboard answer; pages replace the Content-Security-Policy.
void setSecurityHeaders(web::response& res);

// Content-Type "application/json; charset=utf-8", the status, the value and a line feed.
void writeJSON(web::response& res, web::http::status status, boost::json::value const& v);
// The same for JSON text this program has already encoded.
void writeJSONText(web::response& res, web::http::status status, std::string text);
void writeError(web::response& res, web::http::status status, std::string_view text);
void writeOK(web::response& res);

void redirect(web::response& res, web::http::status status, std::string_view location);

// The text and a line feed as "text/plain; charset=utf-8".
void writePlain(web::response& res, web::http::status status, std::string_view text);

}  // namespace vesk::dash
