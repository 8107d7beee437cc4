#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vesk::crypto {

// SHA-256 of the bytes as 64 lower-case hex characters.
std::string sha256Hex(std::span<unsigned char const> bytes);

// Equal length and equal bytes, in time that depends only on the lengths.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace vesk::crypto
