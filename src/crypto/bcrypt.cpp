#include "crypto/bcrypt.hpp"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

namespace vesk::crypto {

namespace {

constexpr std::size_t maxPasswordBytes = 72;
constexpr std::size_t hashLength = 60;
constexpr std::string_view bcryptAlphabet =
    "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string errnoText(int err, std::string_view fallback) {
  if (err == 0) {
    return std::string(fallback);
  }
  return std::error_code(err, std::generic_category()).message();
}

// crypt_data is about 32 KiB: too big for a coroutine or thread-pool stack frame. It holds
// copies of the password and key schedule, so it is wiped before it is freed.
struct cryptScratch {
  struct deleter {
    void operator()(crypt_data* d) const {
      OPENSSL_cleanse(d, sizeof *d);
      delete d;
    }
  };
  std::unique_ptr<crypt_data, deleter> data{new crypt_data{}};
};

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// "$2a$", "$2b$" or "$2y$", two digits of cost, "$", then 22 characters of salt and 31 of hash.
bool wellFormed(std::string_view hash) {
  if (hash.size() != hashLength) {
    return false;
  }
  std::string_view const prefix = hash.substr(0, 4);
  if (prefix != "$2a$" && prefix != "$2b$" && prefix != "$2y$") {
    return false;
  }
  if (!isDigit(hash[4]) || !isDigit(hash[5]) || hash[6] != '$') {
    return false;
  }
  return hash.substr(7).find_first_not_of(bcryptAlphabet) == std::string_view::npos;
}

// crypt takes the password as a C string, so it needs a NUL-terminated copy (wiped after use).
std::unique_ptr<std::string, void (*)(std::string*)> terminatedCopy(std::string_view password) {
  return {new std::string(password), [](std::string* s) {
            OPENSSL_cleanse(s->data(), s->size());
            delete s;
          }};
}

}  // namespace

result<std::string> bcryptHash(std::string_view password, int cost) {
  if (password.size() > maxPasswordBytes) {
    return fail("bcrypt: password length exceeds 72 bytes");
  }
  // crypt would silently hash only the part before a NUL byte, so "a\0b" and "a" would share
  // one hash.
  if (password.find('\0') != std::string_view::npos) {
    return fail("bcrypt: password contains a NUL byte");
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  errno = 0;
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), nullptr, 0, setting,
                       sizeof setting) == nullptr) {
    return fail(errnoText(errno, "bcrypt: cannot make a salt"));
  }
  cryptScratch scratch;
  auto const phrase = terminatedCopy(password);
  errno = 0;
  char const* out = crypt_rn(phrase->c_str(), setting, scratch.data.get(), sizeof(crypt_data));
  if (out == nullptr) {
    return fail(errnoText(errno, "bcrypt: hashing failed"));
  }
  std::string hash(out);
  std::string const want =
      std::string("$2a$") + (cost < 10 ? "0" : "") + std::to_string(cost) + "$";
  if (!wellFormed(hash) || !hash.starts_with(want)) {
    return fail("bcrypt: unexpected hash form");
  }
  return result<std::string>(boost::system::in_place_value, std::move(hash));
}

bool bcryptVerify(std::string_view password, std::string_view hash) {
  if (!wellFormed(hash) || password.find('\0') != std::string_view::npos) {
    return false;
  }
  cryptScratch scratch;
  auto const phrase = terminatedCopy(password);
  std::string const setting(hash);
  char const* out =
      crypt_rn(phrase->c_str(), setting.c_str(), scratch.data.get(), sizeof(crypt_data));
  if (out == nullptr) {
    return false;
  }
  std::string_view const computed(out);
  return computed.size() == hash.size() &&
         CRYPTO_memcmp(computed.data(), hash.data(), hash.size()) == 0;
}

}  // namespace vesk::crypto
