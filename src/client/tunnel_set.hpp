#pragma once
// tunnelSet: the client's live table of tunnels, consulted for every incoming stream and changed
// by live adds, removes and pushed renames. One per client process, shared by reference among
// all its tasks; every operation takes the set's read-write lock for its own duration only.

#include "client/tunnel_table.hpp"
#include "common/result.hpp"

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::client {

class tunnelSet {
 public:
  tunnelSet() = default;
  // Start-up fills the set before any other task exists.
  explicit tunnelSet(tunnelTable initial) : table_(std::move(initial)) {}

  tunnelSet(tunnelSet const&) = delete;
  tunnelSet& operator=(tunnelSet const&) = delete;

  // Exact, case-sensitive lookup; nullopt when the subdomain is absent.
  std::optional<std::string> get(std::string_view subdomain) const;
  // Inserts, or replaces the target of an existing subdomain.
  void put(std::string_view subdomain, std::string_view target);
  // Removing an absent subdomain does nothing.
  void del(std::string_view subdomain);
  // Moves the target of `from` to the name `to`. Neither name is lower-cased or checked here.
  result<void> rename(std::string_view from, std::string_view to);
  // Every subdomain, ascending by byte order.
  std::vector<std::string> names() const;
  // A copy of the whole table; later changes to the set do not reach it.
  tunnelTable all() const;

 private:
  mutable std::shared_mutex mu_;
  tunnelTable table_;
};

}  // namespace vesk::client
