#pragma once
// Text forms used inside log lines and messages: quoted strings, lists and durations.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// A double-quoted form: backslash before " and \, escapes for control characters (\n, \t, \x00
// ...) and for bytes that are not valid UTF-8; printable characters unchanged.
std::string quote(std::string_view text);

// Texts separated by single spaces inside square brackets: "[a b]", "[]" when empty.
std::string listText(std::vector<std::string> const& items);

// Hours, minutes and seconds with leading zero units left out: "1s", "5m0s", "3h2m1s", "0s".
// Sub-second parts are dropped.
std::string durationText(std::chrono::seconds d);

// ASCII lower case; other bytes unchanged.
std::string lowerASCII(std::string_view text);

// Removes leading and trailing white space (space, \t, \n, \v, \f, \r).
std::string_view trimSpace(std::string_view text);

// Splits at every separator, keeping empty pieces ("a,,b" gives a, "", b; "" gives one "").
std::vector<std::string> splitAll(std::string_view text, char sep);

// The byte of a URL escape "%XX" starting at `at`, or nothing when there is no well-formed
// escape there.
std::optional<char> percentByte(std::string_view text, std::size_t at);

}  // namespace vesk
