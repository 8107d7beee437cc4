#pragma once
// The subdomain names no tunnel client may claim: built-in names fixed at start-up, and custom
// names changed from the dashboard and kept in "reserved.json". One store lives for the whole
// process; it is safe from any thread, and lookups never wait for a file save.

#include "common/result.hpp"

#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

inline constexpr char reservedFile[] = "reserved.json";

using nameSet = std::set<std::string, std::less<>>;

class reservedStore {
 public:
  // Keeps the non-empty normalised base names, then loads the custom names from the file at
  // path; a file that is missing or not a JSON list of texts leaves the custom set empty.
  reservedStore(std::vector<std::string> const& baseNames, std::filesystem::path path);

  // Exact comparison: callers pass a normalised label.
  bool isReserved(std::string_view name) const;

  struct names {
    std::vector<std::string> builtIn;  // ascending byte order
    std::vector<std::string> custom;   // ascending byte order
  };
  names list() const;

  // Both change the set at once and then save it; a failed save is returned while the change
  // stays in effect in memory.
  result<void> add(std::string_view name);
  result<void> remove(std::string_view name);

 private:
  void load();
  result<void> save();

  mutable std::shared_mutex mu_;  // guards base_ and custom_, never held across file I/O
  nameSet base_;
  nameSet custom_;
  std::filesystem::path path_;
  std::mutex saveMu_;  // serialises saves: snapshot, write and rename as one step
};

// The text "reserved.json" holds: a JSON list, two-space indented, one name a line, no final
// line feed; "[]" when empty.
std::string reservedFileText(nameSet const& names);

}  // namespace vesk
