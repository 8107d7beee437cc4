#pragma once
// Lays out rows of cells as an aligned text table, the way the management commands print their
// tunnel lists. Pure function.

#include <cstddef>
#include <string>
#include <vector>

namespace vesk::client_api {

// Every cell except the last of its row is left-aligned and padded with spaces to the width of
// the widest cell of its column (counted in characters, not bytes) plus `padding`; the last cell
// follows unpadded, and each row ends with a line feed.
std::string alignColumns(std::vector<std::vector<std::string>> const& rows,
                         std::size_t padding = 3);

}  // namespace vesk::client_api
