#pragma once
// Test support: a SHA-256 fingerprint written the way an operator may paste it.

#include <string>

namespace vesk::test {

// "abcd..." as "AB:CD:...".
std::string upperWithColons(std::string const& hex);

}  // namespace vesk::test
