// The page renderer and the two pages, and the JSON of the tunnel list.

#include "admin/page_render.hpp"
#include "admin/pages.hpp"
#include "admin/tunnel_list.hpp"

#include "dashboard_rig.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace vesk::dash {
namespace {

using namespace std::chrono_literals;

// Pulls the nonce out of a page's policy. The regex demands 32 lower-case hex characters for both
// script-src and style-src, and the same value in each. Otherwise it returns the empty string,
// which makes the caller's assert fail.
std::string cspNonce(web::response const& res) {
  std::string const csp(res["Content-Security-Policy"]);
  std::smatch m;
  std::regex const rx("script-src 'nonce-([0-9a-f]{32})'; style-src 'nonce-([0-9a-f]{32})'");
  if (!std::regex_search(csp, m, rx) || m[1] != m[2]) {
    return {};
  }
  return m[1];
}

TEST(render, everyAnswerHasItsOwnNonce) {
  web::response a;
  web::response b;
  // Two renders of two different pages, one through the status variant, to show that nonces are
  // drawn per answer.
  renderPage(a, dashboardPage(), {"example.test", "admin.example.test"}, {.csrf = "tok"});
  renderPageStatus(b, web::http::status::unauthorized, loginPage(),
                   {"example.test", "admin.example.test"}, {.error = "Invalid password."});
  std::string const na = cspNonce(a);
  std::string const nb = cspNonce(b);
  ASSERT_FALSE(na.empty());
  ASSERT_FALSE(nb.empty());
  EXPECT_NE(na, nb);
  // The page policy written out in full: the nonce appears twice and everything else is fixed.
  EXPECT_EQ(a["Content-Security-Policy"],
            "default-src 'none'; script-src 'nonce-" + na + "'; style-src 'nonce-" + na +
                "'; connect-src 'self'; img-src 'self' data:; form-action 'self'; "
                "base-uri 'none'; frame-ancestors 'none'");
  EXPECT_EQ(a[web::http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(b.result(), web::http::status::unauthorized);
  for (auto const* res : {&a, &b}) {
    std::string const& body = res->body();
    std::string const nonce = res == &a ? na : nb;
    // The only style and script elements carry this answer's nonce.
    EXPECT_NE(body.find("<style nonce=\"" + nonce + "\">"), std::string::npos);
    EXPECT_NE(body.find("<script nonce=\"" + nonce + "\">"), std::string::npos);
    // The negative lookahead matches any style or script tag whose attributes lack this answer's
    // nonce, so a single unmarked tag fails the test.
    EXPECT_EQ(
        std::regex_search(body, std::regex("<(style|script)(?![^>]*nonce=\"" + nonce + "\")")),
        false);
    // Templates mark fill-ins with double underscores, so any "__" left in the body means a
    // fill-in was missed.
    EXPECT_EQ(body.find("__"), std::string::npos) << "a placeholder was left";
  }
  EXPECT_EQ(test::csrfOfPage(a.body()), "tok");
  EXPECT_NE(b.body().find(">Invalid password.</div>"), std::string::npos);
  EXPECT_NE(b.body().find("admin.example.test"), std::string::npos);
}

TEST(render, valuesAreEscapedAndNeverScannedAgain) {
  EXPECT_EQ(htmlEscape("<a href='x'>\"&\"</a>"),
            "&lt;a href=&#39;x&#39;&gt;&#34;&amp;&#34;&lt;/a&gt;");
  // The error text itself contains placeholder names. After escaping they must stay literal, which
  // shows that substitution runs once over the template and never over inserted values.
  pageData const data{.csrf = "c", .error = "<b>__NONCE__ & __HOST__</b>"};
  std::string const page = "__NONCE__|__DOMAIN__|__HOST__|__CSRF__|__ERROR__|___HOST__|__X__";
  // Tracing the template: "___HOST__" becomes "_" followed by the escaped host "h&amp;", and the
  // unknown "__X__" is left untouched.
  EXPECT_EQ(fillPage(page, "n1", {"d<", "h&"}, data),
            "n1|d&lt;|h&amp;|c|&lt;b&gt;__NONCE__ &amp; __HOST__&lt;/b&gt;|_h&amp;|__X__");
}

TEST(render, signInPageWithoutErrorShowsNoErrorText) {
  web::response res;
  renderPage(res, loginPage(), {"example.test", "admin.example.test"}, {});
  // With no error the alert box is still rendered, empty, and the stylesheet hides it through
  // :empty.
  EXPECT_NE(res.body().find("role=\"alert\"></div>"), std::string::npos);
  EXPECT_NE(res.body().find(".error:empty { display: none; }"), std::string::npos);
}

std::shared_ptr<tunnelClient> client(std::string id, std::string addr, int connectedAt) {
  auto c = std::make_shared<tunnelClient>();
  c->id = std::move(id);
  c->remoteAddr = std::move(addr);
  // connectedAt is given in whole seconds since the system clock's epoch.
  c->connectedAt = std::chrono::system_clock::time_point{} + std::chrono::seconds{connectedAt};
  return c;
}

TEST(tunnelList, rowsTotalsAndNumbers) {
  auto a = client("aaaa", "[2001:db8::1]:4000", 1700000000);
  a->requests = 7;
  a->bytesToHome = 100;
  a->bytesFromHome = 1000;
  a->activeStreams = 2;
  auto b = client("bbbb", "198.51.100.9:7", 1600000000);
  b->requests = 1;
  // Each view pairs a client with its subdomains. Each subdomain becomes its own row, carrying
  // that client's counters.
  std::vector<clientView> views{{a, {"app", "api"}}, {b, {"<x>"}}};
  reservedStore::names const reserved{{"admin", "www"}, {}};
  std::string const json = tunnelListJSON("example.test", reserved, views, {12.345, -1});
  EXPECT_EQ(
      json,
      R"({"domain":"example.test","reserved":{"base":["admin","www"],"custom":null},)"
      R"("stats":{"bytes":1100,"clients":2,"requests":8,"tunnels":3},"tunnels":[)"
      R"({"id":"aaaa","subdomain":"app","url":"https://app.example.test","clientIP":"2001:db8::1",)"
      R"("connectedAt":1700000000,"requests":7,"bytesToHome":100,"bytesFromHome":1000,)"
      R"("activeStreams":2,"rttMs":12.345},)"
      R"({"id":"aaaa","subdomain":"api","url":"https://api.example.test","clientIP":"2001:db8::1",)"
      R"("connectedAt":1700000000,"requests":7,"bytesToHome":100,"bytesFromHome":1000,)"
      R"("activeStreams":2,"rttMs":12.345},)"
      R"({"id":"bbbb","subdomain":"\u003cx\u003e","url":"https://\u003cx\u003e.example.test",)"
      R"("clientIP":"198.51.100.9","connectedAt":1600000000,"requests":1,"bytesToHome":0,)"
      R"("bytesFromHome":0,"activeStreams":0,"rttMs":-1}]})");
  // An empty custom list and an empty tunnel list are both written as null, not [].
  EXPECT_EQ(tunnelListJSON("example.test", {{"admin"}, {"x"}}, {}, {}),
            R"({"domain":"example.test","reserved":{"base":["admin"],"custom":["x"]},)"
            R"("stats":{"bytes":0,"clients":0,"requests":0,"tunnels":0},"tunnels":null})");
  // Numbers come out in their shortest decimal form, with no trailing zeros.
  EXPECT_EQ(numberText(0.001), "0.001");
  EXPECT_EQ(numberText(1500), "1500");
  EXPECT_EQ(numberText(0), "0");
}

}  // namespace
}  // namespace vesk::dash
