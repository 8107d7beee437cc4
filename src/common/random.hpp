#pragma once

#include <cstddef>
#include <string>

namespace vesk {

// n bytes from the system's cryptographic random source as 2n lower-case hex characters.
// A failing random source ends the process: nothing that needs a secret can go on without one.
std::string randHex(std::size_t n);

}  // namespace vesk
