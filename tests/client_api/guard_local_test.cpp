/*
 * Checks guardLocal, which refuses a request to the local API unless its host is a loopback name
 * or address and no non-empty Origin header is present. It also checks requestPath, which extracts
 * the path from an origin-form or absolute-form target. For an absolute target, the host inside
 * the target decides and the Host header is ignored.
 */
#include "client_api/guard_local.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vesk::client_api {
namespace {

namespace http = boost::beast::http;

TEST(guardLocal, onlyLoopbackHostsWithoutOriginPass) {
  struct testCase {
    std::string target;
    std::optional<std::string> host;  // nullopt: no Host header at all
    std::optional<std::string> origin;
    std::optional<std::string> refusal;
  };
  std::vector<testCase> const cases = {
      {"/tunnels", "localhost:4040", {}, {}},
      {"/tunnels", "127.0.0.1:4040", {}, {}},
      {"/tunnels", "[::1]:4040", {}, {}},
      {"/tunnels", "[::1]", {}, {}},
      {"/tunnels", "::1", {}, {}},
      {"/tunnels", "LOCALHOST", {}, {}},
      {"/tunnels", "localhost", {}, {}},
      {"/tunnels", "localhost:4040", "", {}},
      {"/tunnels", "localhost.", {}, "forbidden host"},
      {"/tunnels", "evil.example.com:4040", {}, "forbidden host"},
      {"/tunnels", "127.0.0.2:4040", {}, "forbidden host"},
      {"/tunnels", "", {}, "forbidden host"},
      {"/tunnels", {}, {}, "forbidden host"},
      {"/anything", "evil.com", "http://localhost:4040", "forbidden host"},
      {"/tunnels", "127.0.0.1:4040", "http://127.0.0.1:4040", "forbidden origin"},
      {"/tunnels", "localhost", "null", "forbidden origin"},
      {"http://evil.com/tunnels", "localhost:4040", {}, "forbidden host"},
      {"http://localhost:4040/tunnels", "evil.com", {}, {}},
  };
  for (auto const& tc : cases) {
    SCOPED_TRACE(tc.target + " host=" + tc.host.value_or("(none)") +
                 " origin=" + tc.origin.value_or("(none)"));
    web::requestHeader h;
    h.method(http::verb::get);
    h.target(tc.target);
    if (tc.host) {
      h.set(http::field::host, *tc.host);
    }
    if (tc.origin) {
      h.set(http::field::origin, *tc.origin);
    }
    // guardLocal returns nullopt to let the request through, and otherwise the refusal text.
    EXPECT_EQ(guardLocal(h, tc.target), tc.refusal);
  }
}

// The query string is dropped, an absolute target with no path gives an empty path, and a trailing
// slash is kept.
TEST(requestPath, pathOfOriginAndAbsoluteTargets) {
  EXPECT_EQ(requestPath("/tunnels?name=a"), "/tunnels");
  EXPECT_EQ(requestPath("http://localhost:4040/tunnels?x"), "/tunnels");
  EXPECT_EQ(requestPath("http://localhost:4040"), "");
  EXPECT_EQ(requestPath("/tunnels/"), "/tunnels/");
}

}  // namespace
}  // namespace vesk::client_api
