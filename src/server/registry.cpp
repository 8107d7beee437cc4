/*
 * Maps names and client ids to clients in two maps, bySub_ and byID_, guarded by one shared mutex.
 * Readers take a shared lock and every change takes a unique lock. Under that lock each client's
 * subdomains vector is kept in step with its bySub_ entries. A name whose holder's session has
 * closed may be taken over by another client, so removal only erases entries that still point at
 * the client being removed.
 */
#include "server/registry.hpp"

#include "common/text.hpp"
#include "mux/session.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace vesk {

// When closedProbe is set, it decides on its own. A client with no session counts as not closed.
bool tunnelClient::sessionClosed() const {
  if (closedProbe) {
    return closedProbe();
  }
  return sess != nullptr && sess->isClosed();
}

registry::registry(std::int64_t max) : max_(max) {}

// The caller must hold mu_. A name held by c itself counts as free.
bool registry::heldByOtherLive(std::string_view name, tunnelClient const* c) const {
  auto it = bySub_.find(name);
  // A holder whose session has closed counts as gone: its names are free to take over.
  return it != bySub_.end() && it->second.get() != c && !it->second->sessionClosed();
}

std::shared_ptr<tunnelClient> registry::get(std::string_view subdomain) const {
  std::shared_lock lock(mu_);
  auto it = bySub_.find(subdomain);
  return it == bySub_.end() ? nullptr : it->second;
}

std::shared_ptr<tunnelClient> registry::byId(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = byID_.find(id);
  return it == byID_.end() ? nullptr : it->second;
}

result<void> registry::add(std::shared_ptr<tunnelClient> const& c) {
  std::unique_lock lock(mu_);
  bool known = byID_.contains(c->id);
  // Capacity counts distinct ids, so re-adding a known id never hits the limit. For example, with
  // max_ 2 and two clients registered, a new id is refused but an existing one passes.
  if (!known && static_cast<std::int64_t>(byID_.size()) >= max_) {
    return fail("server is at capacity (" + std::to_string(max_) + " tunnels)");
  }
  // Every name is checked before any is written, so a refusal leaves both maps unchanged.
  for (auto const& name : c->subdomains) {
    if (heldByOtherLive(name, c.get())) {
      return fail("subdomain " + quote(name) + " is already in use by another client");
    }
  }
  for (auto const& name : c->subdomains) {
    bySub_[name] = c;
  }
  byID_[c->id] = c;
  return {};
}

std::vector<std::string> registry::remove(std::shared_ptr<tunnelClient> const& c) {
  std::unique_lock lock(mu_);
  for (auto const& name : c->subdomains) {
    // A name taken over by another client stays with its new holder.
    if (auto it = bySub_.find(name); it != bySub_.end() && it->second == c) {
      bySub_.erase(it);
    }
  }
  if (auto it = byID_.find(c->id); it != byID_.end() && it->second == c) {
    byID_.erase(it);
  }
  // Returns the client's names and empties its list, including names another client has since
  // taken over.
  return std::exchange(c->subdomains, {});
}

std::vector<std::string> registry::subsOf(std::shared_ptr<tunnelClient> const& c) const {
  std::shared_lock lock(mu_);
  return c->subdomains;
}

result<void> registry::addSubs(std::shared_ptr<tunnelClient> const& c,
                               std::vector<std::string> const& names) {
  std::unique_lock lock(mu_);
  // Names already served and names given twice count too: the check comes before any dedup.
  if (names.size() + c->subdomains.size() > maxSubdomainsPerClient) {
    return fail("too many subdomains (max " + std::to_string(maxSubdomainsPerClient) +
                " per client)");
  }
  for (auto const& name : names) {
    if (heldByOtherLive(name, c.get())) {
      return fail("subdomain " + quote(name) + " is already in use by another client");
    }
  }
  // Names the client already holds, and repeats within the request, are not pushed again, so the
  // list gains no duplicates.
  for (auto const& name : names) {
    auto& holder = bySub_[name];
    if (holder != c) {
      holder = c;
      c->subdomains.push_back(name);
    }
  }
  return {};
}

std::vector<std::string> registry::removeSubs(std::shared_ptr<tunnelClient> const& c,
                                              std::vector<std::string> const& names) {
  std::unique_lock lock(mu_);
  std::vector<std::string> removed;
  // Names not held by c are skipped silently and left out of the result.
  for (auto const& name : names) {
    auto it = bySub_.find(name);
    if (it == bySub_.end() || it->second != c) {
      continue;
    }
    bySub_.erase(it);
    removed.push_back(name);
    auto& subs = c->subdomains;
    if (auto pos = std::find(subs.begin(), subs.end(), name); pos != subs.end()) {
      subs.erase(pos);
    }
  }
  return removed;
}

result<void> registry::rename(std::shared_ptr<tunnelClient> const& c, std::string const& from,
                              std::string const& to) {
  std::unique_lock lock(mu_);
  auto it = bySub_.find(from);
  if (it == bySub_.end() || it->second != c) {
    return fail("this tunnel does not serve " + quote(from));
  }
  // Renaming to the same name succeeds without any change, but only after ownership has been
  // confirmed.
  if (from == to) {
    return {};
  }
  // Unlike add, the client's own live hold on `to` counts here: a rename never merges two names.
  if (auto holder = bySub_.find(to); holder != bySub_.end() && !holder->second->sessionClosed()) {
    return fail("subdomain " + quote(to) + " is already in use");
  }
  bySub_.erase(it);
  bySub_[to] = c;
  auto& subs = c->subdomains;
  // The new name takes the old one's position in registration order.
  if (auto pos = std::find(subs.begin(), subs.end(), from); pos != subs.end()) {
    *pos = to;
  }
  return {};
}

std::vector<clientView> registry::snapshot() const {
  std::vector<clientView> rows;
  {
    std::shared_lock lock(mu_);
    rows.reserve(byID_.size());
    for (auto const& [id, c] : byID_) {
      // Names are copied while the lock is held; sorting happens after it is released, newest
      // connectedAt first.
      rows.push_back(clientView{c, c->subdomains});
    }
  }
  std::sort(rows.begin(), rows.end(), [](clientView const& a, clientView const& b) {
    return a.c->connectedAt > b.c->connectedAt;
  });
  return rows;
}

}  // namespace vesk
