#include "common/json.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

namespace vesk {
namespace {

namespace json = boost::json;

struct sample {
  std::string name;
  bool flag = false;
  std::int64_t count = 0;
  std::vector<std::string> items;
};

result<void> bindSample(std::string_view text, sample& s, unknownMembers unknown) {
  jsonField const fields[] = {
      {"name", &s.name}, {"flag", &s.flag}, {"count", &s.count}, {"items", &s.items}};
  return bindFields(json::parse(text), fields, unknown);
}

TEST(bindFields, bindsDeclaredMembers) {
  sample s;
  ASSERT_TRUE(bindSample(R"({"NAME":"x","Flag":true,"count":-7,"items":["a","b"]})", s,
                         unknownMembers::refuse));
  EXPECT_EQ(s.name, "x");
  EXPECT_TRUE(s.flag);
  EXPECT_EQ(s.count, -7);
  EXPECT_EQ(s.items, (std::vector<std::string>{"a", "b"}));
}

TEST(bindFields, nullAndAbsentLeaveFieldsEmpty) {
  sample s;
  ASSERT_TRUE(bindSample(R"({"name":null,"items":null,"flag":null})", s, unknownMembers::refuse));
  EXPECT_EQ(s.name, "");
  EXPECT_FALSE(s.flag);
  EXPECT_TRUE(s.items.empty());
}

TEST(bindFields, lastOfTwoMatchingMembersWins) {
  sample s;
  ASSERT_TRUE(bindSample(R"({"name":"a","NAME":"b"})", s, unknownMembers::refuse));
  EXPECT_EQ(s.name, "b");
}

TEST(bindFields, unknownMembersIgnoredOrRefused) {
  sample s;
  EXPECT_TRUE(bindSample(R"({"name":"a","extra":[1,{}]})", s, unknownMembers::ignore));
  EXPECT_EQ(s.name, "a");
  auto r = bindSample(R"({"name":"a","extra":1})", s, unknownMembers::refuse);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "json: unknown field \"extra\"");
}

TEST(bindFields, wrongTypesFail) {
  struct testCase {
    char const* text;
    char const* want;
  };
  testCase const cases[] = {
      {R"({"name":1})", R"(json: cannot unmarshal number into field "name" of type string)"},
      {R"({"name":["a"]})", R"(json: cannot unmarshal array into field "name" of type string)"},
      {R"({"flag":"true"})", R"(json: cannot unmarshal string into field "flag" of type bool)"},
      {R"({"flag":0})", R"(json: cannot unmarshal number into field "flag" of type bool)"},
      {R"({"count":1.5})", R"(json: cannot unmarshal number into field "count" of type int64)"},
      {R"({"count":1e2})", R"(json: cannot unmarshal number into field "count" of type int64)"},
      {R"({"count":9223372036854775808})",
       R"(json: cannot unmarshal number into field "count" of type int64)"},
      {R"({"count":"1"})", R"(json: cannot unmarshal string into field "count" of type int64)"},
      {R"({"items":"a"})",
       R"(json: cannot unmarshal string into field "items" of type array of strings)"},
      {R"({"items":["a",2]})",
       R"(json: cannot unmarshal number into an element of field "items" of type string)"},
      {R"({"items":[null]})",
       R"(json: cannot unmarshal null into an element of field "items" of type string)"},
      {R"(["name"])", "json: cannot unmarshal array into object"},
      {R"(null)", "json: cannot unmarshal null into object"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    sample s;
    auto r = bindSample(c.text, s, unknownMembers::ignore);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.want);
  }
}

TEST(bindFields, int64AcceptsTheWholeRange) {
  sample s;
  ASSERT_TRUE(bindSample(R"({"count":9223372036854775807})", s, unknownMembers::refuse));
  EXPECT_EQ(s.count, INT64_MAX);
  ASSERT_TRUE(bindSample(R"({"count":-9223372036854775808})", s, unknownMembers::refuse));
  EXPECT_EQ(s.count, INT64_MIN);
}

TEST(parseOneValue, readsOnlyTheFirstValue) {
  struct testCase {
    std::string body;
    std::size_t limit;
    char const* want;  // serialized value, or the failure text
    bool ok;
  };
  std::vector<testCase> const cases = {
      {R"({"a":1})", 16384, R"({"a":1})", true},
      {R"(  {"a":1} trailing garbage {)", 16384, R"({"a":1})", true},
      {R"({"a":1}{"b":2})", 16384, R"({"a":1})", true},
      {"\"s\"", 16384, "\"s\"", true},
      {"42", 16384, "42", true},
      {"", 16384, "json: unexpected end of input", false},
      {"  \n ", 16384, "json: unexpected end of input", false},
      {R"({"a":)", 16384, "json: unexpected end of input", false},
      {R"({"a" 1})", 16384, "json: syntax error", false},
      {"}", 16384, "json: syntax error", false},
      {"\"\xff\"", 16384, "json: syntax error", false},
      // The cap counts leading white space and every byte up to the value's end.
      {R"(  {"a":1})", 9, R"({"a":1})", true},
      {R"(  {"a":1})", 8, "json: value exceeds the limit of 8 bytes", false},
      {R"({"a":1}   )", 7, R"({"a":1})", true},
      {"123", 3, "123", true},
      {"1234", 3, "json: value exceeds the limit of 3 bytes", false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.body + " / " + std::to_string(c.limit));
    auto r = parseOneValue(c.body, c.limit);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().text);
    if (r) {
      EXPECT_EQ(encodeJSON(*r), c.want);
    } else {
      EXPECT_EQ(r.error().text, c.want);
    }
  }
}

TEST(jsonValueReader, reportsWhereTheValueEnded) {
  jsonValueReader reader(100);
  auto first = reader.feed(R"(  {"a":[1,)");
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->done);
  EXPECT_EQ(first->consumed, 10u);
  auto second = reader.feed(R"(2]}{"next":true})");
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->done);
  EXPECT_EQ(second->consumed, 3u);
  EXPECT_EQ(encodeJSON(reader.release()), R"({"a":[1,2]})");
}

// Fed one byte at a time, as a slow stream delivers it.
TEST(jsonValueReader, limitAcrossFeeds) {
  std::string const value = R"({"k":"abcdef"})";  // 14 bytes
  auto feedBytewise = [](jsonValueReader& reader, std::string_view bytes) {
    result<jsonValueReader::step> st = jsonValueReader::step{};
    for (char c : bytes) {
      st = reader.feed(std::string_view(&c, 1));
      if (!st || st->done) {
        break;
      }
    }
    return st;
  };
  jsonValueReader exact(value.size());
  auto ok = feedBytewise(exact, value);
  ASSERT_TRUE(ok && ok->done);

  jsonValueReader tooSmall(value.size() - 1);
  auto over = feedBytewise(tooSmall, value);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text, "json: value exceeds the limit of 13 bytes");

  // A source that ends exactly at the limit mid-value reports the limit, too.
  jsonValueReader atLimit(value.size() - 1);
  auto part = atLimit.feed(std::string_view(value).substr(0, value.size() - 1));
  ASSERT_TRUE(part && !part->done);
  EXPECT_EQ(atLimit.remaining(), 0u);
  auto end = atLimit.finish();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().text, "json: value exceeds the limit of 13 bytes");
}

}  // namespace
}  // namespace vesk
