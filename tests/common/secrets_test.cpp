#include "common/random.hpp"
#include "crypto/digest.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vesk {
namespace {

TEST(randHex, lowerHexOfTwiceTheLength) {
  for (std::size_t n : {0u, 1u, 8u, 32u}) {
    std::string h = randHex(n);
    EXPECT_EQ(h.size(), 2 * n);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
  }
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    seen.insert(randHex(16));
  }
  EXPECT_EQ(seen.size(), 50u);
}

std::string sha(std::string_view s) {
  return crypto::sha256Hex({reinterpret_cast<unsigned char const*>(s.data()), s.size()});
}

TEST(sha256Hex, knownVectors) {
  EXPECT_EQ(sha(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(constantTimeEqual, comparesLengthAndBytes) {
  EXPECT_TRUE(crypto::constantTimeEqual("", ""));
  EXPECT_TRUE(crypto::constantTimeEqual("token", "token"));
  EXPECT_FALSE(crypto::constantTimeEqual("token", "tokeN"));
  EXPECT_FALSE(crypto::constantTimeEqual("token", "token2"));
  EXPECT_FALSE(crypto::constantTimeEqual("", "x"));
  EXPECT_TRUE(crypto::constantTimeEqual(std::string_view("a\0b", 3), std::string_view("a\0b", 3)));
  EXPECT_FALSE(crypto::constantTimeEqual(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

}  // namespace
}  // namespace vesk
