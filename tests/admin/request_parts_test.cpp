// The pure pieces of the front door: addresses, cookies, origins, paths, forms, wait texts and
// the bcrypt hash form.

#include "admin/form.hpp"
#include "admin/password_check.hpp"
#include "admin/request_info.hpp"
#include "admin/url_parts.hpp"
#include "admin/wait_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vesk::dash {
namespace {

using namespace std::chrono_literals;

// insert keeps repeated names as separate lines, which the case with two X-Forwarded-For lines
// relies on.
web::requestHeader headers(std::vector<std::pair<std::string, std::string>> const& lines) {
  web::requestHeader h;
  for (auto const& [name, value] : lines) {
    h.insert(name, value);
  }
  return h;
}

// The last X-Forwarded-For entry wins, trimmed of spaces. A trailing comma makes that entry empty,
// and so the result is empty. Only the first header line is read. An empty header falls back to
// the peer address, with its port and IPv6 brackets dropped.
TEST(requestInfo, clientIP) {
  struct testCase {
    std::vector<std::pair<std::string, std::string>> lines;
    std::string remote;
    std::string want;
  } const cases[] = {
      {{{"X-Forwarded-For", "203.0.113.7, 198.51.100.2"}}, "127.0.0.1:9", "198.51.100.2"},
      {{{"X-Forwarded-For", "203.0.113.7,"}}, "127.0.0.1:9", ""},
      {{{"X-Forwarded-For", " 203.0.113.7 "}}, "127.0.0.1:9", "203.0.113.7"},
      {{{"X-Forwarded-For", "a"}, {"X-Forwarded-For", "b"}}, "127.0.0.1:9", "a"},
      {{{"X-Forwarded-For", ""}}, "127.0.0.1:9", "127.0.0.1"},
      {{}, "[::1]:5555", "::1"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.remote + (c.lines.empty() ? "" : " " + c.lines[0].second));
    EXPECT_EQ(clientIP(headers(c.lines), c.remote), c.want);
  }
  // Text that is no host:port pair passes through unchanged.
  EXPECT_EQ(ipOnly("not an address"), "not an address");
  EXPECT_EQ(ipOnly("10.1.2.3:7000"), "10.1.2.3");
}

// Across all Cookie lines, the first vesk_admin value that is well formed is taken. Quotes are
// stripped, and a value with a backslash is passed over for the next one. The name must match
// exactly, and an empty value yields "".
TEST(requestInfo, sessionTokenIsTheFirstWellFormedCookie) {
  struct testCase {
    std::vector<std::string> cookieLines;
    std::string want;
  } const cases[] = {
      {{}, ""},
      {{"a=1; vesk_admin=first; vesk_admin=second"}, "first"},
      {{"other=1", "vesk_admin=\"quoted\""}, "quoted"},
      {{"vesk_admin=bad\\value; vesk_admin=good"}, "good"},
      {{"vesk_administrator=x"}, ""},
      {{"vesk_admin="}, ""},
  };
  for (auto const& c : cases) {
    std::vector<std::pair<std::string, std::string>> lines;
    for (auto const& l : c.cookieLines) {
      lines.emplace_back("Cookie", l);
    }
    EXPECT_EQ(sessionToken(headers(lines)), c.want);
  }
}

TEST(requestInfo, originCheck) {
  struct testCase {
    std::string origin;
    originCheck want;
  } const cases[] = {
      {"", originCheck::accepted},
      {"https://admin.example.test", originCheck::accepted},
      {"https://ADMIN.Example.test", originCheck::accepted},
      {"http://admin.example.test", originCheck::accepted},  // the scheme is not compared
      {"https://admin.example.test:8443", originCheck::crossOrigin},
      {"https://evil.test", originCheck::crossOrigin},
      {"https://user@admin.example.test", originCheck::accepted},
      {"null", originCheck::opaque},
      {"file://", originCheck::opaque},
      {"https://admin example", originCheck::opaque},
      {"https://admin.example.test:80a", originCheck::opaque},
      {"https://[::1", originCheck::opaque},
      {"https://admin.example.test\n", originCheck::opaque},
      {":nope", originCheck::opaque},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(checkOrigin(c.origin, "admin.example.test"), c.want);
  }
  // Both sides carry a port here, and they still match despite different case.
  EXPECT_EQ(checkOrigin("http://localhost:8080", "LOCALHOST:8080"), originCheck::accepted);
  // The host part keeps its brackets and port, and drops path, query and fragment.
  EXPECT_EQ(urlHost("https://[::1]:443/x?y#z"), "[::1]:443");
}

// Empty becomes "/" and a trailing slash survives. Doubled slashes collapse, and "." and ".."
// resolve without climbing above the root. A relative path gains a leading slash.
TEST(urlParts, cleanPathAndTargets) {
  struct testCase {
    std::string in;
    std::string want;
  } const cases[] = {
      {"/", "/"},
      {"", "/"},
      {"/api/tunnels", "/api/tunnels"},
      {"/api/tunnels/", "/api/tunnels/"},
      {"//api//tunnels", "/api/tunnels"},
      {"/a/./b/../c/", "/a/c/"},
      {"/../..", "/"},
      {"api", "/api"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
  }
  EXPECT_EQ(splitTarget("/login?x=1").path, "/login");
  EXPECT_EQ(splitTarget("/login?x=1").query, "x=1");
  // An absolute-form target loses its scheme and authority.
  EXPECT_EQ(splitTarget("http://h:1/api?q").path, "/api");
  // Unlike form decoding, %2F becomes '/' and '+' stays a plus. A cut-off or non-hex escape gives
  // nullopt.
  EXPECT_EQ(decodePath("/a%2Fb+c"), "/a/b+c");
  EXPECT_EQ(decodePath("/a%2"), std::nullopt);
  EXPECT_EQ(decodePath("/a%zz"), std::nullopt);
  // Non-ASCII characters are escaped byte by byte in UTF-8, and '!' and space are escaped too.
  EXPECT_EQ(escapePath("/a b/ü!"), "/a%20b/%C3%BC%21");
}

TEST(form, parseQuery) {
  // '+' decodes to a space, and a key without '=' has an empty value. Empty pairs are skipped, the
  // first of the two password values is returned, and an empty key with a value is allowed.
  auto ok = parseQuery("password=a+b%21&x&&password=second&=v");
  ASSERT_TRUE(ok);
  EXPECT_EQ(firstValue(*ok, "password"), "a b!");
  EXPECT_EQ(firstValue(*ok, "x"), "");
  EXPECT_EQ(firstValue(*ok, "missing"), "");
  // A bad escape or ';' used as a separator makes the whole parse fail.
  for (std::string bad : {"password=%zz", "a=1;b=2", "p=%4", "%=1"}) {
    EXPECT_FALSE(parseQuery(bad)) << bad;
  }
  EXPECT_TRUE(parseQuery(""));
}

// The result is the lower-cased type with parameters dropped. A bare type without a subtype is
// accepted, and a trailing ';' is allowed. A missing part, trailing text, a parameter without '=',
// a name repeated in any case, or an unclosed quote each fail.
TEST(form, parseMediaType) {
  struct testCase {
    std::string in;
    std::optional<std::string> want;
  } const cases[] = {
      {"application/x-www-form-urlencoded", "application/x-www-form-urlencoded"},
      {"Application/X-WWW-Form-URLEncoded; charset=UTF-8", "application/x-www-form-urlencoded"},
      {"text/plain;", "text/plain"},
      {"text/plain; a=\"quoted; value\"", "text/plain"},
      {"text", "text"},
      {"", std::nullopt},
      {"/plain", std::nullopt},
      {"text/", std::nullopt},
      {"text/plain extra", std::nullopt},
      {"text/plain; charset", std::nullopt},
      {"text/plain; a=1; A=2", std::nullopt},
      {"text/plain; a=\"open", std::nullopt},
  };
  for (auto const& c : cases) {
    auto got = parseMediaType(c.in);
    SCOPED_TRACE(c.in);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(waitText, secsAndHumanDur) {
  using d = std::chrono::duration<double>;
  auto ns = [](d x) { return std::chrono::duration_cast<std::chrono::nanoseconds>(x); };
  // secs truncates to whole seconds but never goes below 1, so 899.6 gives 899, and both 0.3 and
  // zero give 1.
  EXPECT_EQ(secs(ns(d{899.6})), "899");
  EXPECT_EQ(secs(ns(d{0.3})), "1");
  EXPECT_EQ(secs(0s), "1");
  // Under a minute, humanDur shows truncated seconds. From 60s on it shows minutes, and the
  // expected values fit whole minutes plus one: 60s gives 1 + 1 = 2, and 899.9s gives 14 + 1 = 15.
  EXPECT_EQ(humanDur(ns(d{59.9})), "59s");
  EXPECT_EQ(humanDur(ns(d{45.5})), "45s");
  EXPECT_EQ(humanDur(ns(d{1.5})), "1s");
  EXPECT_EQ(humanDur(60s), "2 min");
  EXPECT_EQ(humanDur(90s), "2 min");
  EXPECT_EQ(humanDur(ns(d{899.9})), "15 min");
}

// The hash must start with "$2", optionally followed by one letter as in these cases, then a
// two-digit cost from 04 to 31 and '$'. It must be at least 59 characters long, and the characters
// after the cost are not inspected.
TEST(passwordCheck, acceptedHashForms) {
  std::string const tail(53, 'a');
  struct testCase {
    std::string hash;
    bool want;
  } const cases[] = {
      {"$2a$12$" + tail, true},
      {"$2b$04$" + tail, true},
      {"$2y$31$" + tail, true},
      {"$2$10$" + tail + "x", true},
      {"$2a$12$" + tail + "\n", true},  // the characters after the cost are not looked at
      {"$2a$03$" + tail, false},
      {"$2a$32$" + tail, false},
      {"$3a$12$" + tail, false},
      {"2a$12$" + tail + "x", false},
      {"$2a$1x$" + tail, false},
      {"$2a$12$" + tail.substr(1), true},  // 59 characters are the least
      {"$2a$12$" + tail.substr(2), false},
      {"not a hash", false},
      {"", false},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(acceptedHashForm(c.hash), c.want) << c.hash;
  }
}

}  // namespace
}  // namespace vesk::dash
