#pragma once
// tunnelFlags: the value behind the repeatable -tunnel flag of the client. It collects the
// configured tunnels, which become the client's baseline. Filled by the single task that parses
// the command line, read-only afterwards; no lock.

#include "client/tunnel_table.hpp"
#include "common/result.hpp"

#include <string>
#include <string_view>

namespace vesk::client {

class tunnelFlags {
 public:
  // Parses one "subdomain=target" value: the subdomain is lower-cased, the target goes through
  // normalizeTarget. A later value for the same subdomain replaces the earlier one.
  result<void> set(std::string_view value);

  // "a=y:2,b=x:1": entries sorted by their text, joined by commas; empty for no entries. Only
  // the help listing of the flag set shows it.
  std::string text() const;

  tunnelTable const& table() const { return table_; }

 private:
  tunnelTable table_;
};

}  // namespace vesk::client
