#include "common/json.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

namespace vesk {
namespace {

namespace json = boost::json;

std::string encodeString(std::string const& s) {
  return encodeJSON(json::value(json::string(s)));
}

TEST(encodeJSON, escapesStringsForTransport) {
  struct testCase {
    std::string in;
    std::string want;
  };
  std::vector<testCase> const cases = {
      {"plain", R"("plain")"},
      {"<b>&amp;", R"("\u003cb\u003e\u0026amp;")"},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      {"\xe2\x80\xa7", "\"\xe2\x80\xa7\""},  // neighbour of U+2028, unchanged
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\t\x01", R"("\n\t\u0001")"},
      {"\x7f", "\"\x7f\""},
      {"a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},
      {"\xc3", "\"\xef\xbf\xbd\""},                                  // cut off at the end
      {"\xe2\x80<", "\"\xef\xbf\xbd\xef\xbf\xbd\\u003c\""},          // cut off, then <
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // surrogate
      {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(encodeString(c.in), c.want);
  }
}

// The post-pass exists because the serializer leaves these bytes raw; if a later Boost starts
// escaping them itself, the expectations above still hold but this shows why.
TEST(encodeJSON, serializerAloneLeavesTheBytesRaw) {
  EXPECT_EQ(json::serialize(json::value(json::string("<\xff\xe2\x80\xa8"))),
            "\"<\xff\xe2\x80\xa8\"");
}

TEST(encodeJSON, keysAreEscapedAndKeepInsertionOrder) {
  json::object o;
  o["zeta"] = 1;
  o["alpha"] = true;
  o["<k>"] = "v";
  o["list"] = listOrNull({"a", "b"});
  o["none"] = listOrNull({});
  EXPECT_EQ(encodeJSON(o),
            R"({"zeta":1,"alpha":true,"\u003ck\u003e":"v","list":["a","b"],"none":null})");
}

TEST(encodeJSON, roundTripsThroughTheParser) {
  std::string const text = "a<b>&c\xe2\x80\xa8 \"q\" \xc3\xa9";
  json::value back = json::parse(encodeString(text));
  EXPECT_EQ(back.as_string(), text);
}

TEST(listOrNull, emptyIsNullNotAnEmptyArray) {
  EXPECT_TRUE(listOrNull({}).is_null());
  json::value v = listOrNull({"x"});
  ASSERT_TRUE(v.is_array());
  EXPECT_EQ(v.as_array().size(), 1u);
}

}  // namespace
}  // namespace vesk
