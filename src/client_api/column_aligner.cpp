/*
 * Builds a text table in two passes: the first finds each column's widest cell in characters,
 * skipping each row's last cell, and the second writes the cells with space padding computed from
 * those widths.
 */
#include "client_api/column_aligner.hpp"

#include "common/utf8.hpp"

#include <algorithm>

namespace vesk::client_api {

namespace {

// Characters, not bytes: a byte that is not valid UTF-8 counts as one.
std::size_t textWidth(std::string_view text) {
  std::size_t n = 0;
  while (!text.empty()) {
    text.remove_prefix(decodeRune(text).size);
    ++n;
  }
  return n;
}

}  // namespace

std::string alignColumns(std::vector<std::vector<std::string>> const& rows, std::size_t padding) {
  std::vector<std::size_t> widths;
  for (auto const& row : rows) {
    // The last cell of a row never counts toward a width, so a long final column widens nothing.
    for (std::size_t col = 0; col + 1 < row.size(); ++col) {
      if (widths.size() <= col) {
        widths.resize(col + 1, 0);
      }
      widths[col] = std::max(widths[col], textWidth(row[col]));
    }
  }
  std::string out;
  for (auto const& row : rows) {
    for (std::size_t col = 0; col < row.size(); ++col) {
      out += row[col];
      if (col + 1 < row.size()) {
        // widths[col] is at least this cell's width, so the count cannot underflow; e.g. width 9,
        // padding 3 and "abc" append 9 spaces.
        out.append(widths[col] + padding - textWidth(row[col]), ' ');
      }
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace vesk::client_api
