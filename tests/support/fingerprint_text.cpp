/*
 * Writes a hex digest in upper case with a colon before every pair of digits after the first.
 */
#include "support/fingerprint_text.hpp"

#include <cctype>

namespace vesk::test {

std::string upperWithColons(std::string const& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); ++i) {
    // An odd length leaves a lone last digit: "abc" gives "AB:C".
    if (i > 0 && i % 2 == 0) {
      out += ':';
    }
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
  }
  return out;
}

}  // namespace vesk::test
