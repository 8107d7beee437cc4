#pragma once
// Fills a page's placeholders and sends it under a Content-Security-Policy whose nonce is new
// for every answer, so that a page's inline style and script run only in the answer that
// carries them. Pure apart from drawing the nonce; safe from any thread.

#include "web/exchange.hpp"

#include <string>
#include <string_view>

namespace vesk::dash {

// What a page shows besides the fixed names of the dashboard. Empty texts stay empty.
struct pageData {
  std::string csrf;   // "__CSRF__"
  std::string error;  // "__ERROR__"
};

struct pageContext {
  std::string_view domain;  // "__DOMAIN__"
  std::string_view host;    // "__HOST__"
};

// & < > ' " as entities.
std::string htmlEscape(std::string_view text);

// One pass from start to end: replaced values are never scanned again.
std::string fillPage(std::string_view page, std::string_view nonce, pageContext ctx,
                     pageData const& data);

// Sets the page's own Content-Security-Policy and Content-Type, the status and the filled page.
void renderPageStatus(web::response& res, web::http::status status, std::string_view page,
                      pageContext ctx, pageData const& data);
void renderPage(web::response& res, std::string_view page, pageContext ctx, pageData const& data);

}  // namespace vesk::dash
