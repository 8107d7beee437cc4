/*
 * Tests the JSON encoding and decoding of the protocol's messages. encodeMessage is checked byte
 * for byte, including which empty fields are left out and how characters are escaped.
 * decodeMessage is checked for key case, unknown keys, fields that are null or absent, and the
 * exact error text for values of the wrong type.
 */
#include "protocol/messages.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

namespace vesk::protocol {
namespace {

namespace json = boost::json;

TEST(encodeMessage, exactBytes) {
  struct testCase {
    char const* name;
    std::string got;
    std::string want;  // without the line feed that ends every message
  };
  std::vector<testCase> const cases = {
      {"last subdomain removed", encodeMessage(ctlReply{true}), R"({"ok":true})"},
      {"ctl reply with lists",
       encodeMessage(ctlReply{true, "", {"a", "b"}, {"https://a.ex.com", "https://b.ex.com"}}),
       R"({"ok":true,"subdomains":["a","b"],"urls":["https://a.ex.com","https://b.ex.com"]})"},
      {"ctl refusal", encodeMessage(ctlReply{false, "unknown op \"x\""}),
       R"({"ok":false,"error":"unknown op \"x\""})"},
      {"handshake", encodeMessage(handshake{"s3cret", {"app", "blog"}}),
       R"({"token":"s3cret","subdomains":["app","blog"]})"},
      {"handshake without names", encodeMessage(handshake{}), R"({"token":"","subdomains":null})"},
      {"refused handshake", encodeMessage(handshakeReply{false, "invalid token"}),
       R"({"ok":false,"error":"invalid token"})"},
      {"accepted handshake",
       encodeMessage(handshakeReply{true, "", {"https://app.ex.com"}, "ex.com"}),
       R"({"ok":true,"urls":["https://app.ex.com"],"domain":"ex.com"})"},
      {"list request", encodeMessage(ctlRequest{"list"}), R"({"op":"list"})"},
      {"add request", encodeMessage(ctlRequest{"add", {"new"}}),
       R"({"op":"add","subdomains":["new"]})"},
      {"push", encodeMessage(pushRequest{"rename", "old", "new"}),
       R"({"op":"rename","from":"old","to":"new"})"},
      {"push ok", encodeMessage(pushReply{true}), R"({"ok":true})"},
      {"escaped error", encodeMessage(pushReply{false, "bad <name> & co"}),
       R"({"ok":false,"error":"bad \u003cname\u003e \u0026 co"})"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(c.got, c.want + "\n") << c.name;
  }
}

TEST(decodeMessage, escapedTextDecodesBack) {
  // Quotes, angle brackets, an ampersand and a three-byte UTF-8 character must survive encoding
  // and decoding unchanged.
  std::string const text = "subdomain \"<b>\" & \xe2\x80\xa8 is odd";
  pushReply back;
  ASSERT_TRUE(decodeMessage(json::parse(encodeMessage(pushReply{false, text})), back));
  EXPECT_FALSE(back.ok);
  EXPECT_EQ(back.error, text);
}

// Keys match whatever their letter case; unknown keys, even "urls" holding a number, are skipped
// for a request that has no such field.
TEST(decodeMessage, keysInAnyCaseUnknownKeysIgnored) {
  ctlRequest req;
  ASSERT_TRUE(decodeMessage(
      json::parse(R"({"OP":"add","SubDomains":["x"],"future":{"a":[1]},"urls":7})"), req));
  EXPECT_EQ(req.op, "add");
  EXPECT_EQ(req.subdomains, (std::vector<std::string>{"x"}));

  handshakeReply reply;
  ASSERT_TRUE(decodeMessage(json::parse(R"({"Ok":true,"URLS":["u"],"Domain":"d"})"), reply));
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.urls, (std::vector<std::string>{"u"}));
  EXPECT_EQ(reply.domain, "d");
}

TEST(decodeMessage, nullAndAbsentAreEmptyEvenOverOldValues) {
  // The reply starts full of old values; decoding resets every field, so absent ok becomes false,
  // null error and subdomains become empty, and absent urls is cleared.
  ctlReply reply{true, "old", {"a"}, {"u"}};
  ASSERT_TRUE(decodeMessage(json::parse(R"({"error":null,"subdomains":null})"), reply));
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.error, "");
  EXPECT_TRUE(reply.subdomains.empty());
  EXPECT_TRUE(reply.urls.empty());
}

// Errors name the JSON type found, the field, and the type expected; a bad list element says "an
// element of field", and a top level that is not an object names only the type found.
TEST(decodeMessage, wrongTypesFail) {
  struct testCase {
    char const* text;
    char const* want;
  };
  testCase const cases[] = {
      {R"({"op":"add","subdomains":"app"})",
       R"(json: cannot unmarshal string into field "subdomains" of type array of strings)"},
      {R"({"op":"add","subdomains":["app",1]})",
       R"(json: cannot unmarshal number into an element of field "subdomains" of type string)"},
      {R"({"op":1})", R"(json: cannot unmarshal number into field "op" of type string)"},
      {R"(["add"])", "json: cannot unmarshal array into object"},
      {R"("add")", "json: cannot unmarshal string into object"},
  };
  for (auto const& c : cases) {
    ctlRequest req;
    auto r = decodeMessage(json::parse(c.text), req);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text, c.want);
  }
  pushReply reply;
  // A string "true" is not accepted for a bool field.
  auto r = decodeMessage(json::parse(R"({"ok":"true"})"), reply);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, R"(json: cannot unmarshal string into field "ok" of type bool)");
}

}  // namespace
}  // namespace vesk::protocol
