/*
 * Checks alignColumns, which pads every cell except the last in each row to the widest cell of its
 * column plus three spaces. Width counts UTF-8 characters rather than bytes, and each row ends
 * with a newline.
 */
#include "client_api/column_aligner.hpp"

#include <gtest/gtest.h>

namespace vesk::client_api {
namespace {

TEST(alignColumns, padsAllButTheLastCellToTheWidestPlusThree) {
  std::string const got = alignColumns({
      {"SUBDOMAIN", "URL", "TARGET"},
      {"a", "https://a.example.com", "127.0.0.1:1"},
      {"longer-name", "-", "host:2"},
  });
  EXPECT_EQ(got,
            "SUBDOMAIN     URL                     TARGET\n"
            "a             https://a.example.com   127.0.0.1:1\n"
            "longer-name   -                       host:2\n");
}

TEST(alignColumns, countsCharactersNotBytes) {
  // "é" is two bytes and one character; "ü" likewise.
  EXPECT_EQ(alignColumns({{"é", "x"}, {"ab", "y"}}), "é    x\nab   y\n");
  EXPECT_EQ(alignColumns({{"only"}}), "only\n");
  // No rows yields the empty string, not a lone newline.
  EXPECT_EQ(alignColumns({}), "");
}

}  // namespace
}  // namespace vesk::client_api
