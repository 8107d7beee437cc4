/*
 * Parses URL-encoded query text into ordered key/value pairs and checks Content-Type values.
 * parseQuery splits on '&', unescapes each key and value, and skips bad pieces while keeping the
 * first error; if there was one, it returns that error in place of the pairs. parseMediaType
 * lower-cases the type, checks that it is a token or a token/token with checkType, then walks the
 * parameters with consumeParam and refuses malformed or repeated names. The helpers take a
 * string_view by reference and advance it past what they consume.
 */
#include "admin/form.hpp"

#include "common/text.hpp"

#include <set>

namespace vesk::dash {

namespace {

result<std::string> unescapeComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '+' stands for a space, as in form encoding.
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] != '%') {
      out.push_back(s[i]);
    } else if (auto byte = percentByte(s, i)) {
      out.push_back(*byte);
      i += 2;
    } else {
      // Up to three characters are quoted, e.g. a bare "%4" at the end is quoted as it is.
      std::string_view const bad = s.substr(i, 3);
      return fail("invalid URL escape " + quote(bad));
    }
  }
  return out;
}

bool isTokenChar(char c) {
  static constexpr std::string_view specials = "()<>@,;:\\\"/[]?=";
  // Visible ASCII other than these separators; space, control bytes and DEL end a token.
  return c > 0x20 && c < 0x7f && specials.find(c) == std::string_view::npos;
}

std::string_view consumeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) {
    ++n;
  }
  auto token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

std::string_view trimLeft(std::string_view s) {
  // Strips spaces and tab through carriage return.
  while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r'))) {
    s.remove_prefix(1);
  }
  return s;
}

// A token or a quoted string; false when a quoted string is not closed or nothing is there.
bool consumeValue(std::string_view& s) {
  if (!s.starts_with('"')) {
    return !consumeToken(s).empty();
  }
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    // A backslash skips the next character, so an escaped quote does not close the string.
    if (s[i] == '\\') {
      ++i;
    }
  }
  return false;
}

// One "; name=value" parameter; the lower-cased name, or "" when it is malformed.
std::string consumeParam(std::string_view& v) {
  std::string_view s = trimLeft(v);
  if (!s.starts_with(';')) {
    return {};
  }
  s = trimLeft(s.substr(1));
  std::string name = lowerASCII(consumeToken(s));
  s = trimLeft(s);
  if (name.empty() || !s.starts_with('=')) {
    return {};
  }
  s = trimLeft(s.substr(1));
  if (!consumeValue(s)) {
    return {};
  }
  v = s;
  return name;
}

result<void> checkType(std::string_view type) {
  if (consumeToken(type).empty()) {
    return fail("mime: no media type");
  }
  if (type.empty()) {
    return {};
  }
  if (!type.starts_with('/')) {
    return fail("mime: expected slash after first token");
  }
  type.remove_prefix(1);
  if (consumeToken(type).empty()) {
    return fail("mime: expected token after slash");
  }
  return type.empty() ? result<void>{} : fail("mime: unexpected content after media subtype");
}

}  // namespace

result<formFields> parseQuery(std::string_view text) {
  formFields fields;
  std::string firstError;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    // No '&' left makes this piece the last one; empty pieces from "&&" or a trailing '&' are
    // dropped.
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (piece.empty()) {
      continue;
    }
    auto eq = piece.find('=');
    auto key = unescapeComponent(piece.substr(0, eq));
    auto value = unescapeComponent(eq == std::string_view::npos ? "" : piece.substr(eq + 1));
    // Any semicolon in a piece is refused, e.g. "a=1;b=2".
    if (piece.find(';') != std::string_view::npos || !key || !value) {
      if (firstError.empty()) {
        // The first failing piece decides the message, with a key error taking precedence over a
        // value error.
        firstError = !key     ? key.error().text
                     : !value ? value.error().text
                              : "invalid semicolon separator in query";
      }
      continue;
    }
    fields.emplace_back(std::move(*key), std::move(*value));
  }
  if (!firstError.empty()) {
    return fail(firstError);
  }
  return fields;
}

// Returns the first match; a missing name gives the same empty string as an empty value.
std::string firstValue(formFields const& fields, std::string_view name) {
  for (auto const& [k, v] : fields) {
    if (k == name) {
      return v;
    }
  }
  return {};
}

result<std::string> parseMediaType(std::string_view value) {
  auto semi = value.find(';');
  // E.g. " Text/HTML ; x=1" becomes "text/html".
  std::string type = lowerASCII(trimSpace(value.substr(0, semi)));
  if (auto ok = checkType(type); !ok) {
    return ok.error();
  }
  // The parameters keep their leading ';', which consumeParam expects.
  std::string_view params = semi == std::string_view::npos ? "" : value.substr(semi);
  std::set<std::string, std::less<>> seen;
  while (!(params = trimLeft(params)).empty()) {
    std::string name = consumeParam(params);
    if (name.empty()) {
      // "text/plain;" leaves ";" unparsed, which ends the loop rather than failing.
      if (trimSpace(params) == ";") {
        break;  // a trailing semicolon is tolerated
      }
      return fail("mime: invalid media parameter");
    }
    // Names are lower-cased, so "Charset" and "charset" count as a duplicate.
    if (!seen.insert(std::move(name)).second) {
      return fail("mime: duplicate parameter name");
    }
  }
  return type;
}

}  // namespace vesk::dash
