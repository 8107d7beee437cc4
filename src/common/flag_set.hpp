#pragma once
// Command-line flags of one subcommand, parsed by the conventions every vesk command shares:
// one or two leading dashes, "-flag=value" or "-flag value", switches set by their bare name or
// "=true"/"=false", parsing stops at the first non-flag or after "--"; -h/-help prints the
// listing. Errors and the listing go to the set's output (standard error by default).
// A flagSet is built, parsed and read by one thread; the pointers it was given must outlive it.

#include "common/result.hpp"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

enum class parseOutcome { ok, help, error };

// Called once per occurrence of a repeatable flag; a failure's text follows
// "invalid value "v" for flag -name: ".
using flagSetter = std::function<result<void>(std::string_view)>;

class flagSet {
 public:
  explicit flagSet(std::string name);

  // Each defines a flag and writes its default through the pointer at once. Defining a name
  // twice is a programming error and throws std::logic_error.
  void stringVar(std::string* p, std::string_view name, std::string value, std::string usage);
  void intVar(std::int64_t* p, std::string_view name, std::int64_t value, std::string usage);
  void boolVar(bool* p, std::string_view name, bool value, std::string usage);
  void funcVar(std::string_view name, std::string usage, flagSetter set);

  // The listing never shows this flag's default (for defaults taken from secrets such as a
  // token in the environment).
  void markSecret(std::string_view name);

  void setOutput(std::ostream& out) { out_ = &out; }

  // On help or error the listing (and the error line before it) has been written already.
  parseOutcome parse(std::vector<std::string> const& args);

  // The arguments left after the flags.
  std::vector<std::string> const& args() const { return rest_; }

  // Whether the flag appeared on the command line (not merely kept its default).
  bool isSet(std::string_view name) const;

  std::string const& name() const { return name_; }

  // "Usage of NAME:\n" followed by one entry per flag in name order.
  std::string usageText() const;

 private:
  enum class kind { text, integer, boolean, func };
  struct flag {
    kind k;
    std::string usage;
    std::string defValue;
    bool secret = false;
    bool set = false;
    flagSetter assign;
  };

  void define(std::string_view name, flag f);
  std::string entryText(std::string const& flagName, flag const& f) const;
  // Parses the flag at args[i]; advances i past it and its value. Returns false at the first
  // argument that ends the flags.
  bool parseOne(std::vector<std::string> const& args, std::size_t& i, parseOutcome& outcome);
  bool assignValue(std::string const& flagName, flag& f, std::string_view value, bool hasValue,
                   std::vector<std::string> const& args, std::size_t& i);
  void failWith(std::string const& message);

  std::string name_;
  std::map<std::string, flag, std::less<>> flags_;
  std::vector<std::string> rest_;
  std::ostream* out_;
};

// Parses and ends the process on help (status 0) or a flag error (status 2), as every
// subcommand does.
void parseOrExit(flagSet& flags, std::vector<std::string> const& args);

// The value forms switches and integer flags accept, exposed for their tests.
// "1", "t", "T", "TRUE", "true", "True" and the matching false forms; else "parse error".
result<bool> parseBoolText(std::string_view text);
// A signed 64-bit integer with optional sign, base prefix (0x, 0o, 0b, or a leading 0 for
// octal) and underscores between digits; fails with "parse error" or "value out of range".
result<std::int64_t> parseIntText(std::string_view text);

}  // namespace vesk
