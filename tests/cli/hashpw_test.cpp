/*
 * Checks that stripTrailingLineBreaks removes only the final run of '\r' and '\n' in any mix, and
 * keeps inner or leading line breaks and other trailing whitespace.
 */
#include "cli/hashpw.hpp"

#include <gtest/gtest.h>

namespace vesk::cli {
namespace {

TEST(StripTrailingLineBreaks, RemovesOnlyTheTrailingRunOfCRAndLF) {
  struct testCase {
    std::string_view in;
    std::string_view want;
  };
  testCase const cases[] = {
      {"pw", "pw"},     {"pw\r\n\n", "pw"}, {"pw\n\r\r\n", "pw"},
      {"pw \n", "pw "}, {"a\nb\n", "a\nb"}, {"\r\n\n", ""},
      {"", ""},         {"\npw", "\npw"},   {"pw\t\n", "pw\t"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(stripTrailingLineBreaks(c.in), c.want);
  }
}

}  // namespace
}  // namespace vesk::cli
