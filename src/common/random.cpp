/*
 * Draws bytes from OpenSSL's RAND_bytes and spells each one as two hex digits; any failure ends
 * the process through fatal, with OpenSSL's queued error text.
 */
#include "common/random.hpp"

#include "common/log.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>
#include <vector>

namespace vesk {

namespace {

std::string opensslErrorText() {
  unsigned long code = ERR_get_error();
  if (code == 0) {
    return "unknown error";
  }
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

std::string randHex(std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::vector<unsigned char> bytes(n);
  // The size is checked before the cast, since RAND_bytes takes an int count.
  if (n > static_cast<std::size_t>(INT_MAX) || RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) {
    fatal("cryptographic random source failed: " + opensslErrorText());
  }
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    // High nibble first: byte 0xa7 gives "a7".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

}  // namespace vesk
