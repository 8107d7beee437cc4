#pragma once
// The hashpw command: prints the bcrypt hash that the server's dashboard expects in
// ADMIN_PASSWORD_HASH.

#include <string>
#include <string_view>
#include <vector>

namespace vesk::cli {

// The password is the first argument, or else all of standard input without its trailing line
// breaks. Returns 0 after printing the hash, 1 when the password is empty or cannot be hashed.
int runHashpw(std::vector<std::string> const& args);

// Removes the trailing run of carriage returns and line feeds, in any mix; nothing else.
std::string_view stripTrailingLineBreaks(std::string_view text);

}  // namespace vesk::cli
