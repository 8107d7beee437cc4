/*
 * Keeps two sorted sets of reserved subdomain names under one shared mutex: built-in names given
 * to the constructor, and custom names read from a JSON file at construction and rewritten after
 * every add or remove. Every name passes through normalise before it is stored. save copies the
 * custom set under a shared lock and writes the file with no set lock held, while its own mutex
 * keeps saves in order.
 */
#include "server/reserved_store.hpp"

#include "common/file_save.hpp"
#include "common/json.hpp"
#include "common/label.hpp"
#include "common/text.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/string.hpp>

#include <optional>
#include <utility>

namespace vesk {

namespace {

std::string normalise(std::string_view name) {
  // Trims surrounding space, then lower-cases ASCII, so " Api " becomes "api".
  return lowerASCII(trimSpace(name));
}

// The texts of a JSON list of texts; JSON null is an empty list. Anything else gives nothing.
std::optional<std::vector<std::string>> parseNameList(std::string const& text) {
  // Any parse error, a value that is not a list, or a single non-text item rejects the whole file.
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  if (v.is_null()) {
    return names;
  }
  if (!v.is_array()) {
    return std::nullopt;
  }
  for (auto const& item : v.get_array()) {
    if (!item.is_string()) {
      return std::nullopt;
    }
    names.emplace_back(item.get_string());
  }
  return names;
}

}  // namespace

std::string reservedFileText(nameSet const& names) {
  if (names.empty()) {
    return "[]";
  }
  // For {"a","b"} this builds "[\n  \"a\",\n  \"b\"\n]", in the set's ascending order, with each
  // name quoted and escaped by encodeJSON.
  std::string text = "[";
  char const* separator = "\n  ";
  for (auto const& name : names) {
    text += separator;
    text += encodeJSON(boost::json::string(name));
    separator = ",\n  ";
  }
  text += "\n]";
  return text;
}

reservedStore::reservedStore(std::vector<std::string> const& baseNames, std::filesystem::path path)
    : path_(std::move(path)) {
  for (auto const& name : baseNames) {
    if (auto n = normalise(name); !n.empty()) {
      base_.insert(std::move(n));
    }
  }
  // Runs after base_ is filled, because load uses base_ to keep built-in names out of the custom
  // set.
  load();
}

bool reservedStore::isReserved(std::string_view name) const {
  std::shared_lock lock(mu_);
  // std::less<> allows lookup with a string_view without building a string.
  return base_.find(name) != base_.end() || custom_.find(name) != custom_.end();
}

reservedStore::names reservedStore::list() const {
  std::shared_lock lock(mu_);
  return names{{base_.begin(), base_.end()}, {custom_.begin(), custom_.end()}};
}

result<void> reservedStore::add(std::string_view name) {
  std::string n = normalise(name);
  if (!isValidLabel(n)) {
    return fail("invalid subdomain " + quote(n));
  }
  {
    std::unique_lock lock(mu_);
    // A name already in the custom set is not an error: insert does nothing and the file is still
    // rewritten.
    if (base_.contains(n)) {
      return fail(quote(n) + " is already reserved");
    }
    custom_.insert(n);
  }
  return save();
}

result<void> reservedStore::remove(std::string_view name) {
  std::string n = normalise(name);
  {
    std::unique_lock lock(mu_);
    if (base_.contains(n)) {
      return fail(quote(n) + " is a built-in reserved name and cannot be removed");
    }
    // No label check here; erasing a name that is absent does nothing, but the file is still
    // rewritten.
    custom_.erase(n);
  }
  return save();
}

void reservedStore::load() {
  auto text = readWholeFile(path_);
  // A missing or unreadable file, or bad contents, leaves the custom set empty without an error.
  if (!text) {
    return;
  }
  auto loaded = parseNameList(*text);
  if (!loaded) {
    return;
  }
  std::unique_lock lock(mu_);
  for (auto const& name : *loaded) {
    // Built-in names never enter the custom set, so the file never repeats them.
    if (auto n = normalise(name); !n.empty() && !base_.contains(n)) {
      custom_.insert(std::move(n));
    }
  }
}

result<void> reservedStore::save() {
  // Held across snapshot, write and rename, so that of two changes made at the same moment the
  // later snapshot is also the later file.
  std::lock_guard saving(saveMu_);
  nameSet snapshot;
  {
    std::shared_lock lock(mu_);
    snapshot = custom_;
  }
  return saveFileAtomic(path_, reservedFileText(snapshot), 0600);
}

}  // namespace vesk
