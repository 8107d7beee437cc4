#pragma once
// UTF-8 decoding for the text and JSON writers: one code point at a time, with every byte that
// does not start a well-formed sequence reported on its own (overlong forms, surrogates and
// code points past U+10FFFF are not well formed).

#include <cstddef>
#include <string_view>

namespace vesk {

struct utf8Rune {
  char32_t value = 0;
  std::size_t size = 1;  // bytes taken; 1 for an invalid byte
  bool valid = false;
};

// Decodes the code point at the start of a non-empty text.
utf8Rune decodeRune(std::string_view text);

// Appends the UTF-8 form of a code point.
void appendRune(std::string& out, char32_t value);

// Whether a code point shows as itself in log lines and messages: letters, marks, numbers,
// punctuation, symbols and the ASCII space. Controls, format characters, separators other
// than the space, surrogates, private use and noncharacters do not.
bool isPrintableRune(char32_t value);

}  // namespace vesk
