/*
 * Checks the bcrypt wrapper in both directions. Hashes it makes must carry the $2a$ tag, be 60
 * characters long and use a fresh salt each time, and they must verify only against the exact
 * password. A hash made elsewhere must verify under any of the 2b, 2a and 2y tags. Passwords over
 * 72 bytes or holding a NUL byte, and costs such as 3 and 32, are refused with an error. Any
 * malformed hash string simply fails to verify.
 */
#include "crypto/bcrypt.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::crypto {
namespace {

using namespace std::string_literals;

// Made by another bcrypt implementation (cost 4, password "correct horse").
constexpr std::string_view foreignHash =
    "$2b$04$Y8Yv32KvmZ8Ez.XlXitADOMGAeBDsVVteRgyfqyAxlYNGqrcSTGFq";

// Overwrites the first prefix.size() characters of hash with prefix. With "$2$" the result is
// "$2$" followed by the hash from its fourth character on, so the length stays the same.
std::string withPrefix(std::string_view hash, std::string_view prefix) {
  return std::string(prefix) + std::string(hash.substr(prefix.size()));
}

TEST(Bcrypt, HashesInVersion2aAtTheDefaultCostAndVerifies) {
  auto hash = bcryptHash("s3cret pass");
  ASSERT_TRUE(hash) << hash.error().text;
  // 60 characters is the 7-character "$2a$12$" header plus 22 salt characters and 31 digest
  // characters of the bcrypt format.
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_EQ(hash->substr(0, 7), "$2a$12$");
  EXPECT_TRUE(bcryptVerify("s3cret pass", *hash));
  EXPECT_FALSE(bcryptVerify("s3cret pasS", *hash));
  EXPECT_FALSE(bcryptVerify("", *hash));
}

TEST(Bcrypt, FreshSaltEveryTime) {
  auto a = bcryptHash("same", 4);
  auto b = bcryptHash("same", 4);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->substr(0, 7), "$2a$04$");
  // Two hashes of one password at one cost differ only through their salts, yet each one verifies.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(bcryptVerify("same", *a));
  EXPECT_TRUE(bcryptVerify("same", *b));
}

TEST(Bcrypt, PasswordLengthLimitIs72Bytes) {
  std::string const longest(72, 'x');
  auto ok = bcryptHash(longest, 4);
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_TRUE(bcryptVerify(longest, *ok));

  // One byte past the 72 accepted above is refused with an error and is not hashed.
  auto tooLong = bcryptHash(std::string(73, 'x'), 4);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().text, "bcrypt: password length exceeds 72 bytes");
}

// crypt stops at a NUL byte, so such a password would share its hash with its prefix.
TEST(Bcrypt, PasswordWithNulByteIsRefused) {
  auto hash = bcryptHash("a\0b"s, 4);
  ASSERT_FALSE(hash);
  EXPECT_EQ(hash.error().text, "bcrypt: password contains a NUL byte");

  auto prefixHash = bcryptHash("a", 4);
  ASSERT_TRUE(prefixHash);
  // Verification refuses the NUL-bearing password as well, so it does not match the hash of its
  // prefix "a".
  EXPECT_FALSE(bcryptVerify("a\0b"s, *prefixHash));
}

TEST(Bcrypt, CostOutsideTheAlgorithmsRangeFails) {
  // Only a non-empty error text is required here, not any particular wording.
  for (int cost : {3, 32}) {
    auto hash = bcryptHash("pw", cost);
    ASSERT_FALSE(hash) << cost;
    EXPECT_FALSE(hash.error().text.empty());
  }
}

TEST(Bcrypt, VerifiesHashesOfOtherImplementationsUnderEveryVersionTag) {
  // A trailing space and a dropped last character must still fail under every tag.
  for (std::string_view prefix : {"$2b$", "$2a$", "$2y$"}) {
    std::string const hash = withPrefix(foreignHash, prefix);
    SCOPED_TRACE(hash);
    EXPECT_TRUE(bcryptVerify("correct horse", hash));
    EXPECT_FALSE(bcryptVerify("correct horse ", hash));
    EXPECT_FALSE(bcryptVerify("correct hors", hash));
  }
}

TEST(Bcrypt, MalformedHashesNeverVerify) {
  std::string const good(foreignHash);
  // Each case breaks the format in one way: cut to 59 characters, a trailing newline or extra
  // character, an unknown or short version tag, a one-digit cost, costs 03 and 32, a '!' inside
  // the salt, and a string in the $5$ crypt format.
  std::string const cases[] = {
      "",
      good.substr(0, 59),
      good + "\n",
      good + "A",
      withPrefix(good, "$2x$"),
      withPrefix(good, "$2$"),
      withPrefix(good, "$1$"),
      "$2b$4$" + good.substr(6) + "A",
      "$2b$03" + good.substr(6),  // cost below the algorithm's range
      "$2b$32" + good.substr(6),  // cost above it
      good.substr(0, 10) + "!" + good.substr(11),
      "$5$rounds=1000$saltsaltsaltsalt$" + std::string(27, 'a'),
  };
  for (auto const& hash : cases) {
    SCOPED_TRACE(hash);
    EXPECT_FALSE(bcryptVerify("correct horse", hash));
  }
}

}  // namespace
}  // namespace vesk::crypto
