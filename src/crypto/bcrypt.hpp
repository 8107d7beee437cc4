#pragma once
// bcrypt through libxcrypt. Hashing and verifying at cost 12 take about a quarter second of CPU:
// never call these on an event-loop thread.

#include "common/result.hpp"

#include <string>
#include <string_view>

namespace vesk::crypto {

inline constexpr int bcryptCost = 12;

// "$2a$12$" followed by 53 characters of salt and hash. Fails with
// "bcrypt: password length exceeds 72 bytes" for longer passwords.
result<std::string> bcryptHash(std::string_view password, int cost = bcryptCost);

// True when the password matches a well-formed "$2a$"/"$2b$"/"$2y$" hash; any other text never
// reaches libxcrypt (which would run whatever algorithm a string names).
bool bcryptVerify(std::string_view password, std::string_view hash);

}  // namespace vesk::crypto
