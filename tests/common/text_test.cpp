#include "common/text.hpp"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(quote, escapesLikeTheLogFormat) {
  struct testCase {
    std::string in;
    std::string want;
  };
  std::vector<testCase> const cases = {
      {"", R"("")"},
      {"app", R"("app")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r", R"("\n\t\r")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("\0\x1f", 2), R"("\x00\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                                         // cut-off sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                                   // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                           // surrogate
      {"h\xc3\xa9llo \xe2\x82\xac", "\"h\xc3\xa9llo \xe2\x82\xac\""},  // printable, unchanged
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                    // emoji, unchanged
      {"\xc2\x85", R"("\u0085")"},                                     // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                                     // no-break space
      {"\xe2\x80\xae", R"("\u202e")"},                                 // direction override
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

TEST(listText, bracketsAndSpaces) {
  EXPECT_EQ(listText({}), "[]");
  EXPECT_EQ(listText({"a"}), "[a]");
  EXPECT_EQ(listText({"a", "b", "c"}), "[a b c]");
}

TEST(durationText, leadingZeroUnitsLeftOut) {
  using std::chrono::seconds;
  struct testCase {
    long long secs;
    char const* want;
  };
  testCase const cases[] = {
      {0, "0s"},        {1, "1s"},         {30, "30s"},        {60, "1m0s"},   {300, "5m0s"},
      {3600, "1h0m0s"}, {10921, "3h2m1s"}, {90000, "25h0m0s"}, {-61, "-1m1s"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(durationText(seconds{c.secs}), c.want) << c.secs;
  }
}

TEST(textHelpers, lowerTrimSplit) {
  EXPECT_EQ(lowerASCII("App-1.Example\xc3\x89"), "app-1.example\xc3\x89");
  EXPECT_EQ(trimSpace(" \t\r\n\v\fa b\n"), "a b");
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(splitAll("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(splitAll("", ','), (std::vector<std::string>{""}));
  EXPECT_EQ(splitAll("a,", ','), (std::vector<std::string>{"a", ""}));
}

TEST(percentByte, wellFormedEscapesOnly) {
  EXPECT_EQ(percentByte("%41", 0), 'A');
  EXPECT_EQ(percentByte("x%2f", 1), '/');
  EXPECT_EQ(percentByte("%Ff", 0), '\xff');
  EXPECT_EQ(percentByte("%00", 0), '\0');
  for (auto bad : {"%4", "%", "%g1", "%1g", "A41", "%+1"}) {
    EXPECT_EQ(percentByte(bad, 0), std::nullopt) << bad;
  }
  EXPECT_EQ(percentByte("ab%41", 3), std::nullopt);  // the escape starts before `at`
  EXPECT_EQ(percentByte("%41", 7), std::nullopt);
}

}  // namespace
}  // namespace vesk
