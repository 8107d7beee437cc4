#pragma once
// The client's state file: the tunnels configured at start (the baseline) and the live tunnel
// set, kept so that runtime changes survive a restart unless the configuration changed since.

#include "client/tunnel_set.hpp"
#include "client/tunnel_table.hpp"
#include "common/result.hpp"

#include <mutex>
#include <string>
#include <string_view>

namespace vesk::client {

// The content of the state file.
struct persistedState {
  tunnelTable baseline;
  tunnelTable live;
};

// Decodes a state file. Member names match without regard to ASCII letter case, other members
// are ignored, a missing or null member is an empty table; anything else that is not an object
// of texts fails.
result<persistedState> parsePersisted(std::string_view text);

// The written form: two-space indentation, "baseline" then "live", entries sorted, "{}" for an
// empty table, no line feed at the end.
std::string encodePersisted(persistedState const& state);

// True when both tables hold the same entries.
bool sameTargets(tunnelTable const& saved, tunnelTable const& current);

// The tunnels to start with: the saved live set when the file holds one and its baseline equals
// the current one, otherwise the baseline. Never fails; only the two outcomes that matter to
// the operator are logged.
tunnelTable loadPersisted(std::string const& path, tunnelTable const& baseline);

// Saves of the state file for one client process; held by the client state for the process's
// life. persist() may be called from any task or thread: saves run one at a time, each from its
// copy of the set to its rename. An empty path disables saving.
class stateFile {
 public:
  stateFile(std::string path, tunnelTable baseline)
      : path_(std::move(path)), baseline_(std::move(baseline)) {}

  stateFile(stateFile const&) = delete;
  stateFile& operator=(stateFile const&) = delete;

  std::string const& path() const { return path_; }
  tunnelTable const& baseline() const { return baseline_; }

  // Writes the baseline and a copy of the set. A failure is logged and never reaches the
  // caller: the change that asked for the save stays in effect in memory.
  void persist(tunnelSet const& tunnels);

 private:
  std::string const path_;
  tunnelTable const baseline_;  // never changed after start
  std::mutex saveMu_;
};

}  // namespace vesk::client
