#pragma once
// The first line of a stream that the server opens: a data stream's subdomain label, or the
// push marker. Plain functions on bytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::protocol {

// A header line is read one byte at a time and fails once this many bytes are held without a
// line feed: the line itself is at most 4095 bytes.
constexpr std::size_t headerLineCap = 4096;

// The zero byte, "ctl" and the line feed. A label never holds a zero byte, so the marker cannot
// be taken for a data stream's header.
constexpr std::string_view pushMarkerLine{"\0ctl\n", 5};

// The bytes announcing a data stream for the label: the label and a line feed.
std::string headerLine(std::string_view label);

// Whether a header line (line feed removed) is exactly the push marker.
bool isPushMarker(std::string_view line);

}  // namespace vesk::protocol
