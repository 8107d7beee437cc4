/*
 * Implements the shared tunnel table. Lookups and listings take the mutex shared, and changes take
 * it exclusively. Every result is a copy, so no reference into the map outlives the lock.
 */
#include "client/tunnel_set.hpp"

#include "common/text.hpp"

#include <mutex>

namespace vesk::client {

std::optional<std::string> tunnelSet::get(std::string_view subdomain) const {
  std::shared_lock lock(mu_);
  auto it = table_.find(subdomain);
  if (it == table_.end()) {
    return std::nullopt;
  }
  // The target is copied out, because the entry may change once the lock is released.
  return it->second;
}

void tunnelSet::put(std::string_view subdomain, std::string_view target) {
  std::unique_lock lock(mu_);
  // std::less<> lets find work on the string_view without building a std::string key.
  auto it = table_.find(subdomain);
  if (it != table_.end()) {
    it->second = std::string(target);
    return;
  }
  table_.emplace(std::string(subdomain), std::string(target));
}

void tunnelSet::del(std::string_view subdomain) {
  std::unique_lock lock(mu_);
  auto it = table_.find(subdomain);
  if (it != table_.end()) {
    table_.erase(it);
  }
}

result<void> tunnelSet::rename(std::string_view from, std::string_view to) {
  std::unique_lock lock(mu_);
  auto it = table_.find(from);
  if (it == table_.end()) {
    return fail("no tunnel named " + quote(from));
  }
  // Tested after the source, so renaming a name to itself reports the name as taken.
  if (table_.find(to) != table_.end()) {
    return fail("this client already serves " + quote(to));
  }
  // Extracting the node and rewriting its key moves the target without copying it, and insert
  // places the node at its new sorted position.
  auto node = table_.extract(it);
  node.key() = std::string(to);
  table_.insert(std::move(node));
  return {};
}

std::vector<std::string> tunnelSet::names() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(table_.size());
  for (auto const& entry : table_) {
    out.push_back(entry.first);
  }
  return out;
}

tunnelTable tunnelSet::all() const {
  std::shared_lock lock(mu_);
  return table_;
}

}  // namespace vesk::client
