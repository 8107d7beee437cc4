#pragma once
// The one rule that turns a bare port into a loopback address, shared by the -tunnel flag and
// the live add of a tunnel.

#include <string>
#include <string_view>

namespace vesk::client {

// "3000" gives "127.0.0.1:3000"; any text that holds a colon anywhere is returned unchanged.
std::string normalizeTarget(std::string_view target);

}  // namespace vesk::client
