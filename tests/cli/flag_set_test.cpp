/*
 * Exercises flagSet, a command-line parser. The cases cover one or two leading dashes, -name=value
 * and -name value forms, switches that never take a separate value, and parsing that stops at the
 * first non-flag. One fixture defines string, integer, switch and callback flags that write into
 * its own members and sends all output to a buffer, so each case can compare the exact listing and
 * error text. Errors print a message followed by the full listing, and help prints only the
 * listing. parseOrExit maps those outcomes to exit statuses 2 and 0. The helpers parseIntText and
 * parseBoolText are tested on their own.
 */
#include "common/flag_set.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace vesk {
namespace {

// A set shaped like the server's and client's, writing to a buffer.
struct fixture {
  // After an empty parse these members are expected to hold each flag's default, not the values
  // given here.
  std::string control, domain, token, api, addr;
  std::int64_t maxTunnels = 0, neg = 0, x = 0;
  bool noTLS = false, verbose = false;
  std::vector<std::string> tunnels;
  std::ostringstream out;
  // The name appears in the "Usage of server:" header of the listing.
  flagSet flags{"server"};

  fixture() {
    flags.setOutput(out);
    flags.stringVar(&control, "control", ":7000", "tunnel control listen address");
    flags.stringVar(&domain, "domain", "", "base domain, e.g. example.com (required)");
    flags.stringVar(&token, "token", "from-env", "shared auth token (default $VESK_TOKEN)");
    // A secret flag's default is left out of the listing: -token shows only its usage text and
    // never "from-env".
    flags.markSecret("token");
    flags.stringVar(&api, "api", "127.0.0.1:4040",
                    "local management API address (\"\" disables it)");
    // A backquoted word in the usage becomes the value name ("-addr host:port") with its
    // backquotes dropped. The newline continues the text on a new indented line, and the quote in
    // the default is shown escaped.
    flags.stringVar(&addr, "addr", "a\"b", "listen on `host:port`\nsecond line");
    flags.intVar(&maxTunnels, "max-tunnels", 200, "maximum number of concurrent tunnel clients");
    flags.intVar(&neg, "neg", -5, "negative");
    // A zero default is not shown in the listing, unlike the -5 and 200 above.
    flags.intVar(&x, "x", 0, "x");
    flags.boolVar(&noTLS, "no-tls", false, "plain TCP control connection (testing only)");
    // A one-letter switch has no value name, so the listing puts its usage on the same line after
    // a tab. A true default is shown, while the false default of -no-tls is not.
    flags.boolVar(&verbose, "v", true, "verbose");
    // Each occurrence calls the function with its value, and a returned failure becomes an
    // "invalid value" error naming the flag. The listing calls its value type "value".
    flags.funcVar("tunnel",
                  "subdomain=host:port to expose (repeatable, port alone means 127.0.0.1)",
                  [this](std::string_view v) -> result<void> {
                    // The message quotes the raw value, newlines included, as the error table
                    // below expects.
                    if (v.find('=') == std::string_view::npos) {
                      return fail("expected subdomain=host:port, got " + std::string(v));
                    }
                    tunnels.emplace_back(v);
                    return {};
                  });
  }
};

// Flags are listed sorted by name. Each has a value name ("string", "int", "value" or a backquoted
// word) and gets its default appended only when that default is non-zero and the flag is not
// secret.
constexpr std::string_view listing =
    "Usage of server:\n"
    "  -addr host:port\n"
    "    \tlisten on host:port\n"
    "    \tsecond line (default \"a\\\"b\")\n"
    "  -api string\n"
    "    \tlocal management API address (\"\" disables it) (default \"127.0.0.1:4040\")\n"
    "  -control string\n"
    "    \ttunnel control listen address (default \":7000\")\n"
    "  -domain string\n"
    "    \tbase domain, e.g. example.com (required)\n"
    "  -max-tunnels int\n"
    "    \tmaximum number of concurrent tunnel clients (default 200)\n"
    "  -neg int\n"
    "    \tnegative (default -5)\n"
    "  -no-tls\n"
    "    \tplain TCP control connection (testing only)\n"
    "  -token string\n"
    "    \tshared auth token (default $VESK_TOKEN)\n"
    "  -tunnel value\n"
    "    \tsubdomain=host:port to expose (repeatable, port alone means 127.0.0.1)\n"
    "  -v\tverbose (default true)\n"
    "  -x int\n"
    "    \tx\n";

TEST(FlagSet, ListingShowsEveryFlagInNameOrderWithNonZeroDefaults) {
  fixture f;
  EXPECT_EQ(f.flags.usageText(), listing);
}

TEST(FlagSet, DefaultsAreWrittenAtDefinition) {
  fixture f;
  ASSERT_EQ(f.flags.parse({}), parseOutcome::ok);
  EXPECT_EQ(f.control, ":7000");
  EXPECT_EQ(f.token, "from-env");
  EXPECT_EQ(f.maxTunnels, 200);
  EXPECT_TRUE(f.verbose);
  EXPECT_FALSE(f.noTLS);
  EXPECT_TRUE(f.flags.args().empty());
  EXPECT_EQ(f.out.str(), "");
}

TEST(FlagSet, ParsesValueFormsAndStopsAtTheFirstNonFlag) {
  fixture f;
  // Covers both dash forms, both value forms, a switch on its own, an explicit empty value, and a
  // repeated callback flag. "rest" ends the flags, so "-x 1" is left in args() and x keeps 0.
  ASSERT_EQ(f.flags.parse({"-domain=Example.COM", "--max-tunnels", "7", "-no-tls",
                           "--token=", "-tunnel", "a=1", "--tunnel=b=2", "rest", "-x", "1"}),
            parseOutcome::ok);
  EXPECT_EQ(f.domain, "Example.COM");
  EXPECT_EQ(f.maxTunnels, 7);
  EXPECT_TRUE(f.noTLS);
  EXPECT_EQ(f.token, "");
  // isSet is true for a flag named on the command line even when its value is empty. control keeps
  // its default and counts as unset.
  EXPECT_TRUE(f.flags.isSet("token"));
  EXPECT_FALSE(f.flags.isSet("control"));
  EXPECT_EQ(f.tunnels, (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(f.x, 0);
  EXPECT_EQ(f.flags.args(), (std::vector<std::string>{"rest", "-x", "1"}));
  EXPECT_EQ(f.out.str(), "");
}

TEST(FlagSet, WhereFlagsEnd) {
  using args = std::vector<std::string>;
  struct testCase {
    std::string name;
    args in;
    args rest;
    std::string domain;
  };
  // The value of -domain is taken from the next argument even when that argument looks like a
  // flag. A switch never takes the next argument, so "false" ends the flags. A lone "-" is
  // positional, while "--" ends the flags and is itself dropped.
  testCase const cases[] = {
      {"double dash is consumed", {"--", "-domain", "x"}, {"-domain", "x"}, ""},
      {"lone dash is not a flag", {"-", "-domain=x"}, {"-", "-domain=x"}, ""},
      {"value may start with a dash", {"-domain", "-v", "y"}, {"y"}, "-v"},
      {"switch takes no separate value",
       {"-no-tls", "false", "-domain=d"},
       {"false", "-domain=d"},
       ""},
      {"last one wins", {"-domain=a", "--domain", "b"}, {}, "b"},
      {"empty value by equals", {"-domain=", "z"}, {"z"}, ""},
      {"positional first", {"app=3000", "-domain", "x"}, {"app=3000", "-domain", "x"}, ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    ASSERT_EQ(f.flags.parse(c.in), parseOutcome::ok) << f.out.str();
    EXPECT_EQ(f.flags.args(), c.rest);
    EXPECT_EQ(f.domain, c.domain);
  }
}

TEST(FlagSet, SwitchValuesFollowTheBooleanForms) {
  // Twelve spellings are accepted, six each way. -no-tls defaults to false and -v to true, so each
  // loop shows a change.
  for (std::string_view v : {"1", "t", "T", "TRUE", "true", "True"}) {
    fixture f;
    ASSERT_EQ(f.flags.parse({"-no-tls=" + std::string(v)}), parseOutcome::ok) << v;
    EXPECT_TRUE(f.noTLS) << v;
  }
  for (std::string_view v : {"0", "f", "F", "FALSE", "false", "False"}) {
    fixture f;
    ASSERT_EQ(f.flags.parse({"-v=" + std::string(v)}), parseOutcome::ok) << v;
    EXPECT_FALSE(f.verbose) << v;
  }
}

TEST(FlagSet, ErrorsWriteTheMessageThenTheListing) {
  struct testCase {
    std::vector<std::string> in;
    std::string message;
  };
  // Three dashes or an empty name are syntax errors. An integer the parser refuses names the flag
  // together with the parser's reason, and an over-long number is reported as out of range.
  // "--nope=1" is reported with one dash and no value, and in the last case only the first error
  // is printed.
  testCase const cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-domain"}, "flag needs an argument: -domain"},
      {{"-tunnel"}, "flag needs an argument: -tunnel"},
      {{"-max-tunnels", "abc"}, "invalid value \"abc\" for flag -max-tunnels: parse error"},
      {{"-max-tunnels="}, "invalid value \"\" for flag -max-tunnels: parse error"},
      {{"-max-tunnels", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -max-tunnels: value out of range"},
      {{"-no-tls=x"}, "invalid boolean value \"x\" for -no-tls: parse error"},
      {{"-no-tls="}, "invalid boolean value \"\" for -no-tls: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--="}, "bad flag syntax: --="},
      {{"-tunnel", "bad\n"},
       "invalid value \"bad\\n\" for flag -tunnel: expected subdomain=host:port, got bad\n"},
      {{"-domain=ok", "-nope", "-x", "1"}, "flag provided but not defined: -nope"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.message);
    fixture f;
    EXPECT_EQ(f.flags.parse(c.in), parseOutcome::error);
    // The output is exactly one message line followed by the whole listing.
    EXPECT_EQ(f.out.str(), c.message + "\n" + std::string(listing));
  }
}

TEST(FlagSet, HelpWritesOnlyTheListing) {
  // Every help spelling, even one with a value, yields parseOutcome::help and prints no message,
  // although the undefined -nope follows it.
  for (std::string arg : {"-h", "-help", "--h", "--help", "-help=1"}) {
    SCOPED_TRACE(arg);
    fixture f;
    EXPECT_EQ(f.flags.parse({"-domain=x", arg, "-nope"}), parseOutcome::help);
    EXPECT_EQ(f.out.str(), listing);
  }
}

TEST(FlagSet, DefinedHelpNameIsAnOrdinaryFlag) {
  std::ostringstream out;
  flagSet flags{"ls"};
  flags.setOutput(out);
  bool h = false;
  flags.boolVar(&h, "h", false, "hosts");
  ASSERT_EQ(flags.parse({"-h"}), parseOutcome::ok);
  EXPECT_TRUE(h);
  // The listing then holds only -h, with no built-in help entry.
  EXPECT_EQ(flags.usageText(), "Usage of ls:\n  -h\thosts\n");
}

TEST(FlagSet, RedefiningAFlagIsAProgrammingError) {
  flagSet flags{"rm"};
  std::string a, b;
  flags.stringVar(&a, "api", "", "");
  // Both misuses throw std::logic_error at once, when the flags are defined, rather than at parse
  // time.
  EXPECT_THROW(flags.stringVar(&b, "api", "", ""), std::logic_error);
  EXPECT_THROW(flags.markSecret("nope"), std::logic_error);
}

TEST(FlagSet, ParseOrExitEndsTheProcessWithTheConventionalStatus) {
  // parseOrExit returns only on success, so exit status 7 marks a successful parse. Help exits
  // with 0 and errors exit with 2. The matched text goes to stderr because setOutput is not called
  // here.
  auto run = [](std::vector<std::string> args) {
    std::string s;
    flagSet flags{"add"};
    flags.stringVar(&s, "api", "", "local API address of the running client");
    parseOrExit(flags, args);
    std::exit(7);  // parsing succeeded and returned
  };
  EXPECT_EXIT(run({"-h"}), testing::ExitedWithCode(0), "Usage of add:");
  EXPECT_EXIT(run({"-nope"}), testing::ExitedWithCode(2), "flag provided but not defined: -nope");
  // "y" is positional, so the parse succeeds and the lambda reaches its own exit.
  EXPECT_EXIT(run({"-api=x", "y"}), testing::ExitedWithCode(7), "");
}

TEST(ParseIntText, FollowsTheIntegerLiteralRules) {
  struct testCase {
    std::string_view in;
    std::int64_t want;
    std::string_view error;  // empty when it parses
  };
  // Accepted forms are a sign, the 0x, 0o and 0b prefixes, a leading-zero octal form, and single
  // underscores between digits or after a prefix. For example "0o17" = 1*8+7 = 15 and "0b101" = 5.
  // Too many digits gives "value out of range" even with junk after them, and "08" is an invalid
  // octal digit.
  testCase const cases[] = {
      {"0", 0, ""},
      {"42", 42, ""},
      {"-42", -42, ""},
      {"+7", 7, ""},
      {"0x1F", 31, ""},
      {"0X1f", 31, ""},
      {"0o17", 15, ""},
      {"017", 15, ""},
      {"0b101", 5, ""},
      {"1_000", 1000, ""},
      {"0x_1f", 31, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"18446744073709551616", 0, "value out of range"},
      {"99999999999999999999x", 0, "value out of range"},
      {"", 0, "parse error"},
      {"-", 0, "parse error"},
      {"+-1", 0, "parse error"},
      {"1_", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1__0", 0, "parse error"},
      {"08", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"0b2", 0, "parse error"},
      {"1.5", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"1 ", 0, "parse error"},
      {"abc", 0, "parse error"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    auto got = parseIntText(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, c.want);
    } else {
      // On an unexpected success, the streamed value shows what was parsed.
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().text, c.error);
    }
  }
}

TEST(ParseBoolText, RefusesEverythingButTheTwelveForms) {
  // Mixed case such as "tRUE", words like "yes" or "on", and surrounding spaces all get the same
  // "parse error".
  for (std::string_view v : {"", "yes", "no", "tRUE", "on", "2", " true", "true "}) {
    auto got = parseBoolText(v);
    ASSERT_FALSE(got) << v;
    EXPECT_EQ(got.error().text, "parse error");
  }
}

}  // namespace
}  // namespace vesk
