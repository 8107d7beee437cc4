/*
 * Writes the parts of a dashboard answer onto the request's response. setSecurityHeaders adds the
 * general headers. writeError and writeOK build small JSON objects that pass through writeJSON
 * into writeJSONText. redirect and writePlain set the status, header and body directly, and every
 * writer here replaces the body rather than adding to it.
 */
#include "admin/replies.hpp"

#include "common/json.hpp"

#include <boost/json/object.hpp>

#include <utility>

namespace vesk::dash {

namespace http = web::http;

void setSecurityHeaders(web::response& res) {
  res.set("X-Content-Type-Options", "nosniff");
  res.set("X-Frame-Options", "DENY");
  res.set("Referrer-Policy", "same-origin");
  res.set(http::field::cache_control, "no-store");
  // One year in seconds, without includeSubDomains.
  res.set("Strict-Transport-Security", "max-age=31536000");
  res.set("Permissions-Policy", "geolocation=(), microphone=(), camera=()");
  res.set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'; base-uri 'none'");
}

void writeJSONText(web::response& res, http::status status, std::string text) {
  res.result(status);
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.body() = std::move(text);
  res.body().push_back('\n');
}

void writeJSON(web::response& res, http::status status, boost::json::value const& v) {
  writeJSONText(res, status, encodeJSON(v));
}

void writeError(web::response& res, http::status status, std::string_view text) {
  boost::json::object o;
  // For example {"error":"POST only"}, the same shape for every error status.
  o["error"] = text;
  writeJSON(res, status, o);
}

void writeOK(web::response& res) {
  boost::json::object o;
  o["ok"] = true;
  writeJSON(res, http::status::ok, o);
}

void redirect(web::response& res, http::status status, std::string_view location) {
  res.result(status);
  res.set(http::field::location, location);
  // A redirect is sent with an empty body and no Content-Type set here.
  res.body().clear();
}

void writePlain(web::response& res, http::status status, std::string_view text) {
  res.result(status);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body().assign(text);
  res.body().push_back('\n');
}

}  // namespace vesk::dash
