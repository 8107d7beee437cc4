/*
 * Parses the command-line flags of one subcommand. Each typed flag is stored in a map ordered by
 * name, with a setter closure that writes through the caller's pointer. parse walks the arguments,
 * matches each "-name" or "--name" to its entry and passes the value text to that setter; integer
 * and boolean text go through parseIntText and parseBoolText. An error, or -h/-help, writes the
 * usage listing from usageText to the set's output. Flags must be defined before parse, which
 * keeps the arguments left over for args().
 */
#include "common/flag_set.hpp"

#include "common/text.hpp"

#include <cstdlib>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <utility>

namespace vesk {

namespace {

// These two texts are all that value parsing reports; assignValue appends them after "invalid
// value ... for flag -name: ".
constexpr std::string_view parseErrorText = "parse error";
constexpr std::string_view rangeErrorText = "value out of range";

// Setting the 0x20 bit maps 'A'..'Z' onto 'a'..'z' and leaves '0'..'9' as they are; other bytes
// may change, so results are compared only with letters and digits.
char lowerByte(char c) {
  return static_cast<char>(c | ('x' - 'X'));
}

// Underscores may only separate digits, or a base prefix from a digit.
bool underscoresOK(std::string_view s) {
  // For "1_000" the state goes 0, _, 0, 0, 0 and ends on a digit, so it passes. "_1", "1__0" and
  // "1_" fail, because an underscore follows something other than a digit or prefix, or ends the
  // text.
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  bool hex = false;
  // A base prefix counts as a digit, so "0x_ff" passes. A bare leading 0 for octal is just a
  // digit.
  if (s.size() >= 2 && s[0] == '0') {
    char const p = lowerByte(s[1]);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    char const c = s[i];
    char const l = lowerByte(c);
    if ((c >= '0' && c <= '9') || (hex && l >= 'a' && l <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') {
        return false;
      }
      saw = '_';
    } else {
      if (saw == '_') {
        return false;
      }
      saw = '!';
    }
  }
  return saw != '_';
}

// Picks the base from the prefix and returns the digits after it.
unsigned takeBase(std::string_view& s) {
  // Only called on a non-empty view, because parseMagnitude rejects empty text first, so s[0] is
  // readable.
  if (s[0] != '0') {
    return 10;
  }
  // A prefix needs a digit after it. "0x" falls through, loses only its 0, then fails on 'x' as an
  // octal digit.
  if (s.size() >= 3) {
    switch (lowerByte(s[1])) {
      case 'b':
        s.remove_prefix(2);
        return 2;
      case 'o':
        s.remove_prefix(2);
        return 8;
      case 'x':
        s.remove_prefix(2);
        return 16;
      default:
        break;
    }
  }
  // A lone "0" leaves no digits in base 8 and parses as zero. "017" is octal 15.
  s.remove_prefix(1);
  return 8;
}

// An unsigned magnitude without sign. Overflow is reported as soon as it happens, before any
// later bad character, so "99999999999999999999x" is out of range rather than malformed.
result<std::uint64_t> parseMagnitude(std::string_view const whole) {
  if (whole.empty()) {
    return fail(std::string(parseErrorText));
  }
  std::string_view s = whole;
  unsigned const base = takeBase(s);
  // Any n at or above cutoff would overflow when multiplied by base. For base 10 cutoff is
  // 1844674407370955162, and n = 1844674407370955161 still gives 18446744073709551610, which fits.
  std::uint64_t const cutoff = std::numeric_limits<std::uint64_t>::max() / base + 1;
  std::uint64_t n = 0;
  bool underscores = false;
  for (char const c : s) {
    unsigned d = 0;
    char const l = lowerByte(c);
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (l >= 'a' && l <= 'z') {
      d = static_cast<unsigned>(l - 'a') + 10;
    } else {
      return fail(std::string(parseErrorText));
    }
    if (d >= base) {
      return fail(std::string(parseErrorText));
    }
    if (n >= cutoff) {
      return fail(std::string(rangeErrorText));
    }
    std::uint64_t const next = n * base + d;
    // After the cutoff check n * base fits, so only adding d can wrap, and a wrapped sum is
    // smaller than n * base.
    if (next < n * base) {
      return fail(std::string(rangeErrorText));
    }
    n = next;
  }
  // Underscores are skipped while accumulating and their placement is checked once over the whole
  // text, prefix included, so an overflow is reported before a misplaced underscore.
  if (underscores && !underscoresOK(whole)) {
    return fail(std::string(parseErrorText));
  }
  return n;
}

// A word in backquotes in the usage text names the value; the quotes are dropped from the text.
std::pair<std::string, std::string> unquoteUsage(std::string const& usage,
                                                 std::string_view typeWord) {
  // Only the first pair of backquotes counts: "the `dir` to use" gives word "dir" and text "the
  // dir to use". An unmatched backquote leaves the usage unchanged.
  auto const open = usage.find('`');
  if (open != std::string::npos) {
    auto const close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string word = usage.substr(open + 1, close - open - 1);
      std::string text = usage.substr(0, open) + word + usage.substr(close + 1);
      return {std::move(word), std::move(text)};
    }
  }
  return {std::string(typeWord), usage};
}

std::string indentInner(std::string_view usage) {
  std::string out;
  for (char const c : usage) {
    if (c == '\n') {
      // Continuation lines get the same four spaces and tab that open a long entry's text, so
      // multi-line usage stays aligned.
      out += "\n    \t";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

result<bool> parseBoolText(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) {
      return true;
    }
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) {
      return false;
    }
  }
  return fail(std::string(parseErrorText));
}

result<std::int64_t> parseIntText(std::string_view text) {
  if (text.empty()) {
    return fail(std::string(parseErrorText));
  }
  bool negative = false;
  // Only one sign is taken. "--5" and "+-5" fail in parseMagnitude as parse errors, and a lone "+"
  // leaves empty text and fails the same way.
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  auto magnitude = parseMagnitude(text);
  if (!magnitude) {
    return magnitude.error();
  }
  // 2^63 is one past the largest positive int64 but exactly the magnitude of the most negative,
  // hence the different comparisons for the two signs.
  std::uint64_t const limit = std::uint64_t{1} << 63;
  if ((!negative && *magnitude >= limit) || (negative && *magnitude > limit)) {
    return fail(std::string(rangeErrorText));
  }
  // Unsigned negation wraps, so the most negative value converts exactly.
  return static_cast<std::int64_t>(negative ? 0 - *magnitude : *magnitude);
}

flagSet::flagSet(std::string name) : name_(std::move(name)), out_(&std::cerr) {}

void flagSet::define(std::string_view name, flag f) {
  // emplace leaves an existing entry untouched, so the first definition stays and the second
  // throws.
  if (!flags_.emplace(std::string(name), std::move(f)).second) {
    throw std::logic_error(name_ + " flag redefined: " + std::string(name));
  }
}

void flagSet::stringVar(std::string* p, std::string_view name, std::string value,
                        std::string usage) {
  *p = value;
  // Each occurrence on the command line calls the setter again, so the last value wins.
  define(name, flag{kind::text, std::move(usage), std::move(value), false, false,
                    [p](std::string_view v) -> result<void> {
                      *p = std::string(v);
                      return {};
                    }});
}

void flagSet::intVar(std::int64_t* p, std::string_view name, std::int64_t value,
                     std::string usage) {
  *p = value;
  define(name, flag{kind::integer, std::move(usage), std::to_string(value), false, false,
                    [p](std::string_view v) -> result<void> {
                      auto n = parseIntText(v);
                      if (!n) {
                        return n.error();
                      }
                      *p = *n;
                      return {};
                    }});
}

void flagSet::boolVar(bool* p, std::string_view name, bool value, std::string usage) {
  *p = value;
  define(name, flag{kind::boolean, std::move(usage), value ? "true" : "false", false, false,
                    [p](std::string_view v) -> result<void> {
                      auto b = parseBoolText(v);
                      if (!b) {
                        return b.error();
                      }
                      *p = *b;
                      return {};
                    }});
}

// The default text is empty, so entryText never prints a default for these flags.
void flagSet::funcVar(std::string_view name, std::string usage, flagSetter set) {
  define(name, flag{kind::func, std::move(usage), "", false, false, std::move(set)});
}

void flagSet::markSecret(std::string_view name) {
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    throw std::logic_error(name_ + " has no flag " + std::string(name) + " to mark secret");
  }
  it->second.secret = true;
}

bool flagSet::isSet(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.set;
}

std::string flagSet::entryText(std::string const& flagName, flag const& f) const {
  // Switches get no type word, so "  -v" stays four characters long. A backquoted word in the
  // usage replaces the type word.
  std::string_view const typeWord = f.k == kind::boolean   ? ""
                                    : f.k == kind::integer ? "int"
                                    : f.k == kind::text    ? "string"
                                                           : "value";
  auto const [word, usage] = unquoteUsage(f.usage, typeWord);
  std::string line = "  -" + flagName;
  if (!word.empty()) {
    line += " " + word;
  }
  // A one-letter switch keeps its text on the same line.
  line += line.size() <= 4 ? "\t" : "\n    \t";
  line += indentInner(usage);
  // An empty default, an integer "0" or a switch "false" is left out of the listing. A text
  // default "0" is still shown, quoted.
  bool const zero = f.defValue.empty() || (f.k == kind::integer && f.defValue == "0") ||
                    (f.k == kind::boolean && f.defValue == "false");
  if (!zero && !f.secret) {
    line += " (default " + (f.k == kind::text ? quote(f.defValue) : f.defValue) + ")";
  }
  return line + "\n";
}

std::string flagSet::usageText() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (auto const& [flagName, f] : flags_) {
    out += entryText(flagName, f);
  }
  return out;
}

void flagSet::failWith(std::string const& message) {
  *out_ << message << '\n' << usageText();
}

parseOutcome flagSet::parse(std::vector<std::string> const& args) {
  std::size_t i = 0;
  parseOutcome outcome = parseOutcome::ok;
  // The loop stops at the first non-flag, after "--", or at the first error, and everything from i
  // on becomes the leftover arguments.
  while (i < args.size() && parseOne(args, i, outcome)) {
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return outcome;
}

bool flagSet::parseOne(std::vector<std::string> const& args, std::size_t& i,
                       parseOutcome& outcome) {
  std::string const& arg = args[i];
  // A lone "-" counts as an argument, not a flag.
  if (arg.size() < 2 || arg[0] != '-') {
    return false;
  }
  std::size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {
      ++i;  // "--" ends the flags and is consumed
      return false;
    }
  }
  std::string_view name = std::string_view(arg).substr(dashes);
  // Three dashes, or an empty name as in "-=x", are refused rather than treated as arguments.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    outcome = parseOutcome::error;
    failWith("bad flag syntax: " + arg);
    return false;
  }
  // The flag is consumed before lookup, so a following value, if any, is at args[i].
  ++i;
  std::string_view value;
  bool hasValue = false;
  // Only the first '=' splits: "-a=b=c" gives name "a" and value "b=c".
  if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name = name.substr(0, eq);
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // The help names answer only when no flag of that name is defined, so a subcommand may define
    // its own -h.
    if (name == "help" || name == "h") {
      outcome = parseOutcome::help;
      *out_ << usageText();
      return false;
    }
    outcome = parseOutcome::error;
    failWith("flag provided but not defined: -" + std::string(name));
    return false;
  }
  if (!assignValue(it->first, it->second, value, hasValue, args, i)) {
    outcome = parseOutcome::error;
    return false;
  }
  return true;
}

bool flagSet::assignValue(std::string const& flagName, flag& f, std::string_view value,
                          bool hasValue, std::vector<std::string> const& args, std::size_t& i) {
  if (f.k == kind::boolean) {
    // A bare switch means true; only "-name=value" gives it a value.
    std::string_view const text = hasValue ? value : std::string_view("true");
    if (!f.assign(text)) {
      // This message always ends in "parse error", whatever the setter's failure said.
      failWith("invalid boolean value " + quote(text) + " for -" + flagName + ": " +
               std::string(parseErrorText));
      return false;
    }
    f.set = true;
    return true;
  }
  if (!hasValue) {
    if (i >= args.size()) {
      failWith("flag needs an argument: -" + flagName);
      return false;
    }
    // The next argument is taken even when it begins with a dash, so "-name -x" sets name to "-x".
    value = args[i++];
  }
  if (auto r = f.assign(value); !r) {
    failWith("invalid value " + quote(value) + " for flag -" + flagName + ": " + r.error().text);
    return false;
  }
  f.set = true;
  return true;
}

void parseOrExit(flagSet& flags, std::vector<std::string> const& args) {
  switch (flags.parse(args)) {
    case parseOutcome::ok:
      return;
    case parseOutcome::help:
      std::exit(0);
    case parseOutcome::error:
      std::exit(2);
  }
}

}  // namespace vesk
