/*
 * Builds quoted, list and duration texts plus small string helpers. quote decodes one UTF-8 code
 * point at a time and copies it, gives it a short or hex escape, or escapes a lone invalid byte.
 */
#include "common/text.hpp"

#include "common/utf8.hpp"

namespace vesk {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void appendHex(std::string& out, char32_t value, int digits) {
  // Emits digits from the most significant nibble down: value 0x1F with 4 digits gives "001f".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(hexDigits[(value >> shift) & 0xF]);
  }
}

// The short escapes; 0 when the character has none.
char shortEscape(char32_t c) {
  switch (c) {
    case '\a':
      return 'a';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '\v':
      return 'v';
    case '"':
      return '"';
    case '\\':
      return '\\';
    default:
      return 0;
  }
}

void appendEscapedRune(std::string& out, char32_t c) {
  if (char e = shortEscape(c); e != 0) {
    out.push_back('\\');
    out.push_back(e);
  } else if (c < 0x80) {
    out += "\\x";
    appendHex(out, c, 2);
  } else if (c < 0x10000) {
    out += "\\u";
    appendHex(out, c, 4);
  } else {
    out += "\\U";
    appendHex(out, c, 8);
  }
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    utf8Rune r = decodeRune(text);
    // decodeRune leaves size at 1 for an invalid byte, so exactly that byte is escaped and the
    // walk resumes at the next one.
    if (!r.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[0]), 2);
    } else if (r.value != '"' && r.value != '\\' && isPrintableRune(r.value)) {
      out.append(text.substr(0, r.size));
    } else {
      appendEscapedRune(out, r.value);
    }
    text.remove_prefix(r.size);
  }
  out.push_back('"');
  return out;
}

std::string listText(std::vector<std::string> const& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      out.push_back(' ');
    }
    out += items[i];
  }
  out.push_back(']');
  return out;
}

std::string durationText(std::chrono::seconds d) {
  long long total = d.count();
  std::string out;
  unsigned long long rest = static_cast<unsigned long long>(total);
  if (total < 0) {
    out.push_back('-');
    rest = 0 - rest;  // well defined for the most negative value too
  }
  unsigned long long hours = rest / 3600;
  unsigned long long minutes = rest / 60 % 60;
  unsigned long long secs = rest % 60;
  // Zero units are dropped only from the front: 3600 s gives "1h0m0s", 90 s gives "1m30s", -5 s
  // gives "-5s".
  if (hours > 0) {
    out += std::to_string(hours) + "h";
  }
  if (hours > 0 || minutes > 0) {
    out += std::to_string(minutes) + "m";
  }
  out += std::to_string(secs) + "s";
  return out;
}

std::string lowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// The result views the caller's text, so it stays valid only as long as that text does.
std::string_view trimSpace(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && isSpace(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

std::vector<std::string> splitAll(std::string_view text, char sep) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == sep) {
      pieces.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // The piece after the last separator is always added, so a trailing separator yields a final
  // empty piece.
  pieces.emplace_back(text.substr(start));
  return pieces;
}

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  // Setting bit 0x20 folds 'A'..'F' onto 'a'..'f'; no other byte lands in that range, so anything
  // else gives -1.
  c = static_cast<char>(c | 0x20);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

}  // namespace

std::optional<char> percentByte(std::string_view text, std::size_t at) {
  // The size test is written as a subtraction, so at + 3 is never computed and cannot overflow.
  if (at >= text.size() || text.size() - at < 3 || text[at] != '%') {
    return std::nullopt;
  }
  int const high = hexDigit(text[at + 1]);
  int const low = hexDigit(text[at + 2]);
  if (high < 0 || low < 0) {
    return std::nullopt;
  }
  // "%2F" gives 2 * 16 + 15 = 47, the byte '/'; upper- and lower-case digits are both accepted.
  return static_cast<char>(high * 16 + low);
}

}  // namespace vesk
