/*
 * Builds the dashboard's HTML answers. htmlEscape turns the five markup characters into entities.
 * fillPage copies a page, replacing each fixed __NAME__ placeholder with the nonce or an escaped
 * value. renderPageStatus draws a new nonce, names it in a Content-Security-Policy for script and
 * style, and puts the filled page and its status into the response.
 */
#include "admin/page_render.hpp"

#include "common/random.hpp"

#include <algorithm>

namespace vesk::dash {

namespace http = web::http;

namespace {
constexpr std::size_t nonceBytes = 16;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string fillPage(std::string_view page, std::string_view nonce, pageContext ctx,
                     pageData const& data) {
  struct placeholder {
    std::string_view name;
    std::string value;
  };
  // Only the nonce goes in unescaped; domain, host, CSRF token and error text are all escaped
  // before any copying starts.
  placeholder const table[] = {
      {"__NONCE__", std::string(nonce)},     {"__DOMAIN__", htmlEscape(ctx.domain)},
      {"__HOST__", htmlEscape(ctx.host)},    {"__CSRF__", htmlEscape(data.csrf)},
      {"__ERROR__", htmlEscape(data.error)},
  };
  std::string out;
  out.reserve(page.size() + 256);
  std::size_t i = 0;
  while (i < page.size()) {
    // Each step copies the text up to the next "__" and then tries every name at that spot; the
    // first name in the table that matches wins.
    auto next = page.find("__", i);
    if (next == std::string_view::npos) {
      break;
    }
    out.append(page.substr(i, next - i));
    placeholder const* hit = nullptr;
    for (auto const& p : table) {
      if (page.substr(next).starts_with(p.name)) {
        hit = &p;
        break;
      }
    }
    if (hit == nullptr) {
      out.push_back('_');  // not a placeholder: move on by one so "___NONCE__" still matches
      i = next + 1;
      continue;
    }
    out += hit->value;
    i = next + hit->name.size();
  }
  // Copies what follows the last placeholder or the last "__"; for a page with no "__" at all,
  // this is the whole page.
  out.append(page.substr(std::min(i, page.size())));
  return out;
}

void renderPageStatus(web::response& res, http::status status, std::string_view page,
                      pageContext ctx, pageData const& data) {
  std::string const nonce = randHex(nonceBytes);
  // The policy and the page carry the same nonce, so only inline script and style tagged with it
  // run; connections, images and form posts are limited to this origin.
  res.set("Content-Security-Policy",
          "default-src 'none'; script-src 'nonce-" + nonce + "'; style-src 'nonce-" + nonce +
              "'; connect-src 'self'; img-src 'self' data:; form-action 'self'; "
              "base-uri 'none'; frame-ancestors 'none'");
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.result(status);
  res.body() = fillPage(page, nonce, ctx, data);
}

void renderPage(web::response& res, std::string_view page, pageContext ctx, pageData const& data) {
  renderPageStatus(res, http::status::ok, page, ctx, data);
}

}  // namespace vesk::dash
