#include "client/tunnel_flags.hpp"

#include "client/normalize_target.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

#include <algorithm>
#include <clocale>
#include <locale.h>
#include <vector>
#include <wctype.h>

namespace vesk::client {

namespace {

// Character classes of the C.UTF-8 locale, made once; null when the locale is missing, in
// which case only A to Z are lowered.
locale_t utf8Locale() {
  static locale_t const loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return loc;
}

// Lower case by the Unicode simple case mapping; bytes that are not valid UTF-8 are kept.
std::string lowerUnicode(std::string_view text) {
  bool const ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  locale_t const loc = utf8Locale();
  if (ascii || loc == locale_t{}) {
    return lowerASCII(text);
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    utf8Rune const rune = decodeRune(text.substr(i));
    if (rune.valid) {
      appendRune(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(rune.value), loc)));
    } else {
      out.push_back(text[i]);
    }
    i += rune.size;
  }
  return out;
}

}  // namespace

result<void> tunnelFlags::set(std::string_view value) {
  std::size_t const eq = value.find('=');
  if (eq == std::string_view::npos || eq == 0 || eq + 1 == value.size()) {
    return fail("expected subdomain=host:port, got " + quote(value));
  }
  table_[lowerUnicode(value.substr(0, eq))] = normalizeTarget(value.substr(eq + 1));
  return {};
}

std::string tunnelFlags::text() const {
  std::vector<std::string> entries;
  entries.reserve(table_.size());
  for (auto const& [name, target] : table_) {
    entries.push_back(name + "=" + target);
  }
  // Sorting the joined texts, not the names: "a-b=x" sorts before "a=y" because '-' < '='.
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (auto const& entry : entries) {
    if (!out.empty()) {
      out.push_back(',');
    }
    out += entry;
  }
  return out;
}

}  // namespace vesk::client
