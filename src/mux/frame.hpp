#pragma once
// The 12-byte frame header: version, type, flags, stream id, length, big-endian. Pure code on
// spans, no I/O.

#include <boost/system/result.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vesk::mux {

enum class frameType : std::uint8_t { data = 0, windowUpdate = 1, ping = 2, goAway = 3 };

inline constexpr std::uint16_t flagSyn = 1;  // opens a stream; on a Ping frame, a request
inline constexpr std::uint16_t flagAck = 2;  // acknowledges a SYN; on a Ping frame, the answer
inline constexpr std::uint16_t flagFin = 4;  // the sender sends no more data (half-close)
inline constexpr std::uint16_t flagRst = 8;  // the stream is aborted

// Reason codes of a Go-Away frame, carried in its length field.
enum class goAwayCode : std::uint32_t { normal = 0, protocolError = 1, internalError = 2 };

inline constexpr std::size_t headerSize = 12;
inline constexpr std::uint8_t protocolVersion = 0;

using headerBytes = std::array<std::uint8_t, headerSize>;

struct frameHeader {
  std::uint8_t version = protocolVersion;
  frameType type = frameType::data;
  std::uint16_t flags = 0;
  std::uint32_t streamId = 0;
  // Data: payload bytes that follow; Window Update: window increase; Ping: opaque value;
  // Go-Away: reason code.
  std::uint32_t length = 0;

  bool operator==(frameHeader const&) const = default;
};

void encodeHeader(frameHeader const& h, std::span<std::uint8_t, headerSize> out);
headerBytes encodeHeader(frameHeader const& h);

// Fails with error::invalidVersion for a version other than 0, error::invalidMsgType for a type
// above 3 (version first).
boost::system::result<frameHeader> decodeHeader(std::span<std::uint8_t const, headerSize> in);

}  // namespace vesk::mux
