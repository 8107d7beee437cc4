/*
 * Reads and writes the client's JSON state file of two tunnel tables. parsePersisted decodes both
 * through readTable, and encodePersisted builds the text by hand with encodeTable so that the
 * layout stays fixed. loadPersisted chooses the starting tunnels by comparing the saved baseline
 * with the current one through sameTargets. stateFile::persist serialises saves under its mutex,
 * creates missing directories with owner-only access, and replaces the file atomically with mode
 * 0600.
 */
#include "client/state_file.hpp"

#include "common/file_save.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/string.hpp>

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <vector>

namespace vesk::client {

namespace {

// Owner-only access, both for the directories made here and for the saved file.
constexpr mode_t dirMode = 0700;
constexpr mode_t fileMode = 0600;

std::string errnoText(int err) {
  return lowerASCII(std::generic_category().message(err));
}

// Lets "Baseline" or "LIVE" in the file still select their tables.
bool sameKey(std::string_view a, std::string_view b) {
  return lowerASCII(a) == lowerASCII(b);
}

// Adds the members of one inner object to the table; null adds nothing.
result<void> readTable(boost::json::value const& v, tunnelTable& table) {
  if (v.is_null()) {
    return {};
  }
  if (!v.is_object()) {
    return fail("not an object");
  }
  for (auto const& member : v.get_object()) {
    if (!member.value().is_string()) {
      return fail("not a text");
    }
    // Plain assignment: if both "live" and "LIVE" appear, the later member's entries overwrite any
    // same-named ones from the earlier member.
    table[std::string(member.key())] = std::string(member.value().get_string());
  }
  return {};
}

std::string encodeText(std::string const& text) {
  return encodeJSON(boost::json::string(text));
}

std::string encodeTable(tunnelTable const& table) {
  // An empty table stays on one line, and parsePersisted reads it back as empty.
  if (table.empty()) {
    return "{}";
  }
  std::string out = "{";
  bool first = true;
  for (auto const& [name, target] : table) {
    out += first ? "\n    " : ",\n    ";
    out += encodeText(name) + ": " + encodeText(target);
    first = false;
  }
  return out + "\n  }";
}

// Creates the directory and its missing parents, each exactly 0700 whatever the umask; those
// that exist are left as they are.
result<void> makeDirs(std::filesystem::path const& dir) {
  std::vector<std::filesystem::path> missing;
  // Walks upward, collecting each path that stat cannot see; it stops at the first existing one,
  // or at the root, whose parent is itself. For /a/b/c with only /a present, it collects c and
  // then b.
  for (auto p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      break;
    }
    missing.push_back(p);
    if (p == p.parent_path()) {
      break;
    }
  }
  // Walks from the top down, so each parent exists before its child is made.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), dirMode) != 0) {
      if (errno == EEXIST) {
        continue;  // made meanwhile by someone else; a non-directory fails the write below
      }
      return fail("mkdir " + it->string() + ": " + errnoText(errno));
    }
    // mkdir's mode is reduced by the umask, so chmod sets 0700 afterwards.
    if (::chmod(it->c_str(), dirMode) != 0) {
      return fail("chmod " + it->string() + ": " + errnoText(errno));
    }
  }
  return {};
}

}  // namespace

result<persistedState> parsePersisted(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) {
    return fail(ec.message());
  }
  persistedState state;
  // A file holding only null decodes to two empty tables.
  if (v.is_null()) {
    return state;
  }
  if (!v.is_object()) {
    return fail("not an object");
  }
  for (auto const& member : v.get_object()) {
    // Members other than the two known keys are skipped. A bad inner value still fails the whole
    // parse.
    tunnelTable* table = sameKey(member.key(), "baseline") ? &state.baseline
                         : sameKey(member.key(), "live")   ? &state.live
                                                           : nullptr;
    if (table == nullptr) {
      continue;
    }
    if (auto r = readTable(member.value(), *table); !r) {
      return r.error();
    }
  }
  return state;
}

std::string encodePersisted(persistedState const& state) {
  return "{\n  \"baseline\": " + encodeTable(state.baseline) +
         ",\n  \"live\": " + encodeTable(state.live) + "\n}";
}

bool sameTargets(tunnelTable const& saved, tunnelTable const& current) {
  if (saved.size() != current.size()) {
    return false;
  }
  for (auto const& [name, target] : saved) {
    auto it = current.find(name);
    if (it == current.end() || it->second != target) {
      return false;
    }
  }
  return true;
}

tunnelTable loadPersisted(std::string const& path, tunnelTable const& baseline) {
  // Without a path there is nothing to restore.
  if (path.empty()) {
    return baseline;
  }
  auto text = readWholeFile(path);
  if (!text) {
    return baseline;
  }
  auto saved = parsePersisted(*text);
  // An unreadable or malformed file, or one whose live table is empty, falls back to the baseline
  // without a log line.
  if (!saved || saved->live.empty()) {
    return baseline;
  }
  // Any difference at all, even a single changed target, discards the saved live set.
  if (!sameTargets(saved->baseline, baseline)) {
    logLine(
        "configured tunnels changed since last run \u2014 using them and discarding saved "
        "runtime changes");
    return baseline;
  }
  logLine("restored " + std::to_string(saved->live.size()) + " tunnel(s) from " + path);
  return std::move(saved->live);
}

void stateFile::persist(tunnelSet const& tunnels) {
  if (path_.empty()) {
    return;
  }
  // Held from the copy of the set to the rename: the file always holds one complete save, and
  // no two saves share the temporary file.
  std::lock_guard lock(saveMu_);
  // all() copies the set under the set's own lock, so the text comes from a snapshot.
  std::string const text = encodePersisted(persistedState{baseline_, tunnels.all()});
  std::filesystem::path const file(path_);
  // The atomic save is attempted only once the parent directories exist or have been made.
  auto saved = makeDirs(file.parent_path());
  if (saved) {
    saved = saveFileAtomic(file, text, fileMode);
  }
  if (!saved) {
    logLine("could not save tunnel state: " + saved.error().text);
  }
}

}  // namespace vesk::client
