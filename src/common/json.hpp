#pragma once
// JSON as this system writes and reads it, on top of Boost.JSON.
//
// Writing: compact; object members in the order they were inserted (records: declared order;
// tables: the caller inserts in ascending key order); inside strings <, >, & and U+2028/U+2029
// are escaped as \u003c \u003e \u0026 \u2028 \u2029 and invalid UTF-8 becomes U+FFFD. A list
// that was never given an element is written as null (see listOrNull).
//
// Reading: exactly one value within a byte cap; members are bound to declared fields by
// case-insensitive name; null leaves a field empty; a value of the wrong type fails.

#include "common/result.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vesk {

// Compact JSON text of v with the escaping rules above (no trailing line feed).
std::string encodeJSON(boost::json::value const& v);

// A JSON array of the texts, or null when the list is empty.
boost::json::value listOrNull(std::vector<std::string> const& items);

// One declared member of a record being decoded.
struct jsonField {
  std::string_view key;
  std::variant<std::string*, bool*, std::int64_t*, std::vector<std::string>*> target;
};

enum class unknownMembers { ignore, refuse };

// Binds the members of an object to the declared fields. Fails when v is not an object, when a
// member has the wrong JSON type, or (with refuse) when a member is not declared.
result<void> bindFields(boost::json::value const& v, std::span<jsonField const> fields,
                        unknownMembers unknown);

// Incremental reader of exactly one JSON value, at most `limit` bytes (leading white space
// included). Feed it bytes as they arrive; it reports how many it took, so bytes after the value
// stay with the caller.
class jsonValueReader {
 public:
  explicit jsonValueReader(std::size_t limit);
  ~jsonValueReader();
  jsonValueReader(jsonValueReader&&) noexcept;
  jsonValueReader& operator=(jsonValueReader&&) noexcept;

  struct step {
    std::size_t consumed = 0;  // bytes of `bytes` that belong to the value (or its lead)
    bool done = false;         // the value is complete; take it with release()
  };
  // Fails on malformed JSON or when the limit is reached before the value is complete.
  result<step> feed(std::string_view bytes);
  // Fails when the input ended before a complete value: call when the source reports its end.
  result<void> finish();
  boost::json::value release();
  // Bytes the reader may still take; at 0 the source must be treated as ended (call finish).
  std::size_t remaining() const;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// Decodes exactly one value from a whole body of at most `limit` bytes; bytes after the value
// are not looked at. Empty input, malformed JSON and a value past the limit fail.
result<boost::json::value> parseOneValue(std::string_view body, std::size_t limit);

}  // namespace vesk
