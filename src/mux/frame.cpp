/*
 * Encodes and decodes the 12-byte frame header in big-endian order, with small put/get helpers on
 * raw byte pointers. encodeHeader writes into a caller's fixed-size span, and the array overload
 * builds on it. decodeHeader checks the version, then the type, before it reads any other field,
 * so a bad header yields an error code instead of a frameHeader.
 */
#include "mux/frame.hpp"

#include "mux/errors.hpp"

namespace vesk::mux {
namespace {

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

std::uint16_t get16(std::uint8_t const* p) {
  // The bytes promote to int before the shift, so bytes 0x12, 0x34 give 0x1234.
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t get32(std::uint8_t const* p) {
  // Each byte is widened to uint32 first, so the shift by 24 never goes through signed int.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

}  // namespace

void encodeHeader(frameHeader const& h, std::span<std::uint8_t, headerSize> out) {
  // Layout: byte 0 version, 1 type, 2-3 flags, 4-7 stream id, 8-11 length.
  out[0] = h.version;
  out[1] = static_cast<std::uint8_t>(h.type);
  put16(&out[2], h.flags);
  put32(&out[4], h.streamId);
  put32(&out[8], h.length);
}

headerBytes encodeHeader(frameHeader const& h) {
  headerBytes out;
  encodeHeader(h, std::span<std::uint8_t, headerSize>(out));
  return out;
}

boost::system::result<frameHeader> decodeHeader(std::span<std::uint8_t const, headerSize> in) {
  if (in[0] != protocolVersion) {
    return make_error_code(error::invalidVersion);
  }
  // Types run 0 to 3 without gaps, so any byte above goAway's value is unknown; for example, 4
  // fails.
  if (in[1] > static_cast<std::uint8_t>(frameType::goAway)) {
    return make_error_code(error::invalidMsgType);
  }
  frameHeader h;
  h.version = in[0];
  h.type = static_cast<frameType>(in[1]);
  h.flags = get16(&in[2]);
  h.streamId = get32(&in[4]);
  h.length = get32(&in[8]);
  return h;
}

}  // namespace vesk::mux
