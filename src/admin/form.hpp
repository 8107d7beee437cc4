#pragma once
// URL-encoded forms and the media type of a Content-Type header, parsed strictly: a malformed
// escape, a ';' separator or a broken header is an error, never silently repaired.

#include "common/result.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::dash {

using formFields = std::vector<std::pair<std::string, std::string>>;

// "a=1&b=x+y%21" in order; '+' is a space. Empty pieces are skipped; every other piece is still
// read after an error, but any error fails the whole.
result<formFields> parseQuery(std::string_view text);

// The first value of the field, or "" when it is absent.
std::string firstValue(formFields const& fields, std::string_view name);

// The media type of a Content-Type value, lower case, without its parameters ("text/html" of
// "Text/HTML; charset=utf-8"). Fails on a missing or malformed type or parameter.
result<std::string> parseMediaType(std::string_view value);

}  // namespace vesk::dash
