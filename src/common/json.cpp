#include "common/json.hpp"

#include "common/text.hpp"
#include "common/utf8.hpp"

#include <boost/json/serialize.hpp>

#include <cstdint>
#include <limits>

namespace vesk {

namespace json = boost::json;

namespace {

// Rewrites the serializer's output: Boost.JSON leaves <, >, &, U+2028, U+2029 and invalid
// UTF-8 raw. Outside strings compact JSON is plain ASCII without <, > or &, so a bytewise pass
// touches string contents (and keys) only.
std::string escapeForTransport(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 8);
  while (!in.empty()) {
    char c = in.front();
    if (c == '<' || c == '>' || c == '&') {
      out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
      in.remove_prefix(1);
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c);
      in.remove_prefix(1);
      continue;
    }
    utf8Rune r = decodeRune(in);
    if (!r.valid) {
      out += "\xEF\xBF\xBD";  // U+FFFD for each byte that is not part of a valid sequence
    } else if (r.value == 0x2028 || r.value == 0x2029) {
      out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(in.substr(0, r.size));
    }
    in.remove_prefix(r.size);
  }
  return out;
}

std::string_view kindName(json::value const& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

failure typeMismatch(json::value const& v, std::string_view key, std::string_view type) {
  return fail("json: cannot unmarshal " + std::string(kindName(v)) + " into field " + quote(key) +
              " of type " + std::string(type));
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lowerASCII(a) == lowerASCII(b);
}

// An exact match wins over one that differs only in letter case.
jsonField const* findField(std::span<jsonField const> fields, std::string_view key) {
  jsonField const* folded = nullptr;
  for (auto const& f : fields) {
    if (f.key == key) {
      return &f;
    }
    if (folded == nullptr && equalFoldASCII(f.key, key)) {
      folded = &f;
    }
  }
  return folded;
}

// The JSON numbers that are whole and fit: Boost.JSON parses fractions and exponents as double.
bool asInt64(json::value const& v, std::int64_t& out) {
  if (v.is_int64()) {
    out = v.get_int64();
    return true;
  }
  if (v.is_uint64() && v.get_uint64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v.get_uint64());
    return true;
  }
  return false;
}

result<void> bindStrings(json::value const& v, std::string_view key,
                         std::vector<std::string>& out) {
  if (!v.is_array()) {
    return typeMismatch(v, key, "array of strings");
  }
  out.clear();
  for (auto const& item : v.get_array()) {
    if (!item.is_string()) {
      return fail("json: cannot unmarshal " + std::string(kindName(item)) +
                  " into an element of field " + quote(key) + " of type string");
    }
    out.emplace_back(item.get_string());
  }
  return {};
}

result<void> bindOne(json::value const& v, jsonField const& f) {
  if (auto* s = std::get_if<std::string*>(&f.target)) {
    if (!v.is_string()) {
      return typeMismatch(v, f.key, "string");
    }
    **s = std::string(v.get_string());
  } else if (auto* b = std::get_if<bool*>(&f.target)) {
    if (!v.is_bool()) {
      return typeMismatch(v, f.key, "bool");
    }
    **b = v.get_bool();
  } else if (auto* i = std::get_if<std::int64_t*>(&f.target)) {
    if (!asInt64(v, **i)) {
      return typeMismatch(v, f.key, "int64");
    }
  } else {
    return bindStrings(v, f.key, *std::get<std::vector<std::string>*>(f.target));
  }
  return {};
}

}  // namespace

std::string encodeJSON(json::value const& v) {
  // Doubles would come out in E notation (12.345 as 1.2345E1); records that carry fractional
  // numbers format them themselves.
  return escapeForTransport(json::serialize(v));
}

json::value listOrNull(std::vector<std::string> const& items) {
  if (items.empty()) {
    return nullptr;
  }
  json::array out;
  out.reserve(items.size());
  for (auto const& item : items) {
    out.emplace_back(item);
  }
  return out;
}

result<void> bindFields(json::value const& v, std::span<jsonField const> fields,
                        unknownMembers unknown) {
  if (!v.is_object()) {
    return fail("json: cannot unmarshal " + std::string(kindName(v)) + " into object");
  }
  for (auto const& member : v.get_object()) {
    jsonField const* f = findField(fields, member.key());
    if (f == nullptr) {
      if (unknown == unknownMembers::refuse) {
        return fail("json: unknown field " + quote(member.key()));
      }
      continue;
    }
    if (member.value().is_null()) {
      continue;  // null leaves the field as it was: empty
    }
    if (auto r = bindOne(member.value(), *f); !r) {
      return r;
    }
  }
  return {};
}

}  // namespace vesk
