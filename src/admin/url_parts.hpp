#pragma once
// The URL pieces the dashboard looks at: the path of a request target (cleaned as the router
// demands) and the host of an Origin header. Pure functions; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace vesk::dash {

// A request target split into its raw path and raw query ("" when there is none). An absolute
// target ("http://h/p?q") gives its path.
struct targetParts {
  std::string_view path;
  std::string_view query;
};
targetParts splitTarget(std::string_view target);

// %XX escapes decoded; nothing when an escape is malformed. '+' stays '+' in a path.
std::optional<std::string> decodePath(std::string_view raw);

// The clean form of a decoded path: rooted, no empty, "." or ".." segments, a trailing slash
// kept ("/a//b/../c/" gives "/a/c/"); "" gives "/".
std::string cleanPath(std::string_view path);

// A decoded path escaped for a Location header: bytes outside the path alphabet become %XX.
std::string escapePath(std::string_view path);

// The host[:port] of a URL, unescaped: "" when the URL has no authority (such as "null"),
// nothing when it does not parse (a control character, a bad port, a bad host character).
std::optional<std::string> urlHost(std::string_view url);

}  // namespace vesk::dash
