/*
 * Builds a data stream's header line and recognises the push marker.
 */
#include "protocol/header_line.hpp"

namespace vesk::protocol {

std::string headerLine(std::string_view label) {
  std::string out;
  out.reserve(label.size() + 1);
  out.append(label);
  out.push_back('\n');
  return out;
}

bool isPushMarker(std::string_view line) {
  // Compares without the marker's line feed, which readLine strips.
  return line == pushMarkerLine.substr(0, 4);
}

}  // namespace vesk::protocol
