/*
 * Splits and normalizes request targets, and pulls the host out of an Origin-style URL.
 * splitTarget, decodePath, cleanPath and escapePath form the path route: raw target, then decoded
 * bytes, then clean segments, then an escaped form for a Location header. urlHost strips the
 * fragment and query, uses splitScheme to find the scheme, and hands the authority to parseHost.
 * parseHost checks the port and host characters and decodes %XX escapes.
 */
#include "admin/url_parts.hpp"

#include "common/text.hpp"

#include <vector>

namespace vesk::dash {

namespace {

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Characters a host may hold without escaping: letters, digits and the sub-delimiters that
// browsers and URL parsers accept there.
bool hostChar(char c) {
  static constexpr std::string_view allowed = "-_.~!$&'()*+,;=:[]<>\"";
  return isAlnum(c) || allowed.find(c) != std::string_view::npos;
}

// An empty port passes too: ":" alone is accepted, since no character fails the digit test.
bool validOptionalPort(std::string_view colonPort) {
  if (colonPort.empty()) {
    return true;
  }
  if (colonPort.front() != ':') {
    return false;
  }
  return colonPort.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
}

// The port is what follows the last ']' for a bracketed host, else the last ':'. So "[::1]:80"
// gives ":80", and "h:x" fails.
std::optional<std::string> parseHost(std::string_view host) {
  std::string_view colonPort;
  if (host.starts_with('[')) {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    colonPort = host.substr(close + 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    colonPort = host.substr(colon);
  }
  if (!validOptionalPort(colonPort)) {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < host.size(); ++i) {
    char const c = host[i];
    if (c == '%') {
      // On success the escape's two hex digits are skipped. The decoded byte is appended without
      // the host-character check.
      auto byte = percentByte(host, i);
      if (!byte) {
        return std::nullopt;
      }
      out.push_back(*byte);
      i += 2;
    } else if (static_cast<unsigned char>(c) < 0x80 && !hostChar(c)) {
      return std::nullopt;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

struct schemeSplit {
  bool ok = true;
  std::string_view scheme;
  std::string_view rest;
};

// A scheme is a letter followed by letters, digits, '+', '-' or '.', ended by ':'.
schemeSplit splitScheme(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    char const c = url[i];
    bool const letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool const later = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // Digits, '+', '-' and '.' count only after the first character, so "1a:b" has no scheme and
    // is all rest.
    if (letter || (later && i > 0)) {
      continue;
    }
    // A leading ':' fails the whole split; any other stopping character means there is no scheme.
    if (c == ':') {
      return i == 0 ? schemeSplit{false} : schemeSplit{true, url.substr(0, i), url.substr(i + 1)};
    }
    break;
  }
  return {true, {}, url};
}

}  // namespace

targetParts splitTarget(std::string_view target) {
  auto q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
  if (!path.starts_with('/')) {
    if (auto scheme = path.find("://"); scheme != std::string_view::npos) {
      auto slash = path.find('/', scheme + 3);
      path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
    }
  }
  return {path, query};
}

std::optional<std::string> decodePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    auto byte = percentByte(raw, i);
    if (!byte) {
      return std::nullopt;
    }
    out.push_back(*byte);
    i += 2;
  }
  return out;
}

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::string_view rest = path;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") {
      continue;
    }
    if (seg == "..") {
      if (!segments.empty()) {
        segments.pop_back();
      }
      continue;
    }
    segments.push_back(seg);
  }
  std::string out;
  for (auto seg : segments) {
    out += '/';
    out += seg;
  }
  // When every segment was dropped the result is "/", even with a trailing slash: "/.." gives "/".
  if (out.empty()) {
    return "/";
  }
  if (path.ends_with('/')) {
    out += '/';
  }
  return out;
}

std::string escapePath(std::string_view path) {
  static constexpr std::string_view keep = "-_.~$&+,/:;=@";
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : path) {
    // '/' is kept so separators survive. '%' itself becomes "%25", so decoding the result once
    // gives back the input; a space gives "%20".
    if (isAlnum(c) || keep.find(c) != std::string_view::npos) {
      out.push_back(c);
      continue;
    }
    auto b = static_cast<unsigned char>(c);
    out += '%';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::optional<std::string> urlHost(std::string_view url) {
  for (char c : url) {
    // Control characters are checked over the whole input, fragment included.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return std::nullopt;
    }
  }
  url = url.substr(0, url.find('#'));
  auto split = splitScheme(url);
  if (!split.ok) {
    return std::nullopt;
  }
  std::string_view rest = split.rest.substr(0, split.rest.find('?'));
  if (!rest.starts_with('/')) {
    // Without a scheme, a colon in the first segment cannot be told from one.
    bool const colonFirst = rest.substr(0, rest.find('/')).find(':') != std::string_view::npos;
    if (split.scheme.empty() && colonFirst) {
      return std::nullopt;
    }
    return std::string{};
  }
  if (!rest.starts_with("//") || (split.scheme.empty() && rest.starts_with("///"))) {
    return std::string{};
  }
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  return parseHost(authority);
}

}  // namespace vesk::dash
