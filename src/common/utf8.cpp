#include "common/utf8.hpp"

#include <string>

namespace vesk {

namespace {

bool isContinuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// Allowed range of the second byte for a given lead byte; the rest must be 80..BF. The narrow
// ranges exclude overlong forms (E0, F0), surrogates (ED) and values past U+10FFFF (F4).
struct leadRule {
  std::size_t size;
  unsigned char lo;
  unsigned char hi;
};

leadRule ruleFor(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) {
    return {2, 0x80, 0xBF};
  }
  if (lead == 0xE0) {
    return {3, 0xA0, 0xBF};
  }
  if (lead == 0xED) {
    return {3, 0x80, 0x9F};
  }
  if (lead >= 0xE1 && lead <= 0xEF) {
    return {3, 0x80, 0xBF};
  }
  if (lead == 0xF0) {
    return {4, 0x90, 0xBF};
  }
  if (lead >= 0xF1 && lead <= 0xF3) {
    return {4, 0x80, 0xBF};
  }
  if (lead == 0xF4) {
    return {4, 0x80, 0x8F};
  }
  return {0, 0, 0};
}

struct range {
  char32_t lo;
  char32_t hi;
};

// Code points above U+00FF that are format characters or separators; unassigned code points
// are treated as printable, since telling them apart needs the full character tables.
constexpr range hiddenRanges[] = {
    {0x0600, 0x0605},    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},    {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},    {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
    {0x3000, 0x3000},    {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    {0xF0000, 0x10FFFF},
};

}  // namespace

utf8Rune decodeRune(std::string_view text) {
  auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) {
    return {lead, 1, true};
  }
  leadRule rule = ruleFor(lead);
  if (rule.size == 0 || text.size() < rule.size) {
    return {};
  }
  auto second = static_cast<unsigned char>(text[1]);
  if (second < rule.lo || second > rule.hi) {
    return {};
  }
  char32_t value = lead & (0xFF >> (rule.size + 1));
  for (std::size_t i = 1; i < rule.size; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (!isContinuation(c)) {
      return {};
    }
    value = (value << 6) | (c & 0x3F);
  }
  return {value, rule.size, true};
}

void appendRune(std::string& out, char32_t v) {
  if (v < 0x80) {
    out.push_back(static_cast<char>(v));
  } else if (v < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (v >> 6)));
    out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
  } else if (v < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (v >> 12)));
    out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (v >> 18)));
    out.push_back(static_cast<char>(0x80 | ((v >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
  }
}

bool isPrintableRune(char32_t v) {
  if (v < 0x20 || (v >= 0x7F && v <= 0x9F)) {
    return false;
  }
  if (v == 0xA0 || v == 0xAD || v > 0x10FFFF) {
    return false;
  }
  if ((v & 0xFFFE) == 0xFFFE) {
    return false;  // the two noncharacters at the end of every plane
  }
  for (range r : hiddenRanges) {
    if (v >= r.lo && v <= r.hi) {
      return false;
    }
  }
  return true;
}

}  // namespace vesk
