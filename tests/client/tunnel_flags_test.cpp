#include "client/tunnel_flags.hpp"

#include "client/normalize_target.hpp"
#include "common/flag_set.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace vesk::client {
namespace {

TEST(NormalizeTarget, BarePortBecomesLoopbackAnythingWithAColonStays) {
  struct testCase {
    std::string in, want;
  };
  for (auto const& c : std::vector<testCase>{{"3000", "127.0.0.1:3000"},
                                             {"localhost", "127.0.0.1:localhost"},
                                             {"localhost:8080", "localhost:8080"},
                                             {"::1", "::1"},
                                             {":80", ":80"},
                                             {"", "127.0.0.1:"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizeTarget(c.in), c.want);
  }
}

TEST(TunnelFlags, ValidValuesFillTheTable) {
  struct testCase {
    std::vector<std::string> values;
    tunnelTable want;
  };
  std::vector<testCase> const cases{
      {{"app=3000"}, {{"app", "127.0.0.1:3000"}}},
      {{"App=localhost:8080"}, {{"app", "localhost:8080"}}},
      {{"APP=Host.LAN:80"}, {{"app", "Host.LAN:80"}}},
      {{"app=::1"}, {{"app", "::1"}}},
      {{"app=[::1]:8080"}, {{"app", "[::1]:8080"}}},
      {{"a=b=c"}, {{"a", "127.0.0.1:b=c"}}},
      {{" app=3000"}, {{" app", "127.0.0.1:3000"}}},
      {{"app =3000"}, {{"app ", "127.0.0.1:3000"}}},
      {{"\xC3\x84PP=1"}, {{"\xC3\xA4pp", "127.0.0.1:1"}}},      // Unicode rules: Ä -> ä
      {{"A\xFFZ=1"}, {{"a\xFFz", "127.0.0.1:1"}}},              // stray byte kept
      {{"app=3000", "app=4000"}, {{"app", "127.0.0.1:4000"}}},  // later one wins
      {{"b=1", "A=2", "a=3"}, {{"a", "127.0.0.1:3"}, {"b", "127.0.0.1:1"}}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.values.front());
    tunnelFlags flags;
    for (auto const& v : c.values) {
      // ASSERT stops the case at the first refused value, so the table comparison runs only when
      // every value was taken.
      ASSERT_TRUE(flags.set(v)) << v;
    }
    EXPECT_EQ(flags.table(), c.want);
  }
}

TEST(TunnelFlags, MalformedValuesFailWithTheQuotedValueAndRecordNothing) {
  struct testCase {
    std::string value, want;
  };
  // A missing '=', an empty name or an empty target is refused, and the message quotes the value
  // with escapes, so a quote and a tab come out as \" and \t.
  std::vector<testCase> const cases{
      {"app", R"(expected subdomain=host:port, got "app")"},
      {"=3000", R"(expected subdomain=host:port, got "=3000")"},
      {"app=", R"(expected subdomain=host:port, got "app=")"},
      {"=", R"(expected subdomain=host:port, got "=")"},
      {"", R"(expected subdomain=host:port, got "")"},
      {"a\"p\tp", R"(expected subdomain=host:port, got "a\"p\tp")"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.value);
    tunnelFlags flags;
    auto r = flags.set(c.value);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.want);
    // A refused value must not leave a partial entry behind.
    EXPECT_TRUE(flags.table().empty());
  }
}

TEST(TunnelFlags, TextListsSortedEntriesJoinedByCommas) {
  tunnelFlags flags;
  // An empty table renders as the empty string.
  EXPECT_EQ(flags.text(), "");
  ASSERT_TRUE(flags.set("b=x:1"));
  ASSERT_TRUE(flags.set("a=y:2"));
  EXPECT_EQ(flags.text(), "a=y:2,b=x:1");
  // The entry texts are sorted, not the names: '-' sorts before '='.
  ASSERT_TRUE(flags.set("a-b=z:3"));
  EXPECT_EQ(flags.text(), "a-b=z:3,a=y:2,b=x:1");
}

// The flag is repeatable through the command-line parser, and a refused value is a flag error.
TEST(TunnelFlags, RepeatableFlagOfTheParser) {
  struct testCase {
    std::vector<std::string> args;
    parseOutcome want;
    std::string wantTable, wantOutput;
  };
  // The first case mixes -tunnel with a separate value and --tunnel= with an inline one; 'A' is
  // lowercased and the entries come out sorted. In the second case the earlier valid value stays
  // in the table after 'app' is refused, and the parser wraps set's error text with the flag name.
  std::vector<testCase> const cases{
      {{"-tunnel", "b=1", "--tunnel=A=x:2"}, parseOutcome::ok, "a=x:2,b=127.0.0.1:1", ""},
      {{"-tunnel=a=1", "-tunnel", "app"},
       parseOutcome::error,
       "a=127.0.0.1:1",
       R"(invalid value "app" for flag -tunnel: expected subdomain=host:port, got "app")"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.args.back());
    tunnelFlags tunnels;
    flagSet flags("client");
    std::ostringstream out;
    flags.setOutput(out);
    flags.funcVar("tunnel", "subdomain=host:port to expose",
                  [&tunnels](std::string_view v) { return tunnels.set(v); });
    EXPECT_EQ(flags.parse(c.args), c.want);
    EXPECT_EQ(tunnels.text(), c.wantTable);
    // find() with an empty wantOutput always matches at position 0, so the success case puts no
    // demand on the output.
    EXPECT_NE(out.str().find(c.wantOutput), std::string::npos) << out.str();
  }
}

}  // namespace
}  // namespace vesk::client
