#pragma once
// Constants of the program that several modules show or use.

#include <string_view>

namespace vesk {

inline constexpr std::string_view version = "0.1.0";

// Where a client serves its local management API unless told otherwise, and where the
// management commands look for it.
inline constexpr std::string_view defaultAPIAddr = "127.0.0.1:4040";

}  // namespace vesk
