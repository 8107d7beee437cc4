#pragma once
// A table from subdomain to local target ("host:port"). Ordered by key bytes, so listing it
// gives names sorted in ascending byte order without a separate sort.

#include <functional>
#include <map>
#include <string>

namespace vesk::client {

using tunnelTable = std::map<std::string, std::string, std::less<>>;

}  // namespace vesk::client
