/*
 * Test helpers for the multiplexer. rawPeer reads and writes frames byte by byte on one end of a
 * local socket pair, so a test can send hand-built headers and check exactly what a session
 * writes. The file also builds sessions wired to such a peer or to each other, plus common frame
 * headers. Reads race a timer; a read error marks the peer as ended, which is what readsEnd and
 * staysQuiet report.
 */
#include "raw_peer.hpp"

#include "run_under_deadline.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace vesk::test {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;
using local = asio::local::stream_protocol;

mux::settings testSettings() {
  mux::settings s;
  s.enableKeepAlive = false;
  s.connectionWriteTimeout = std::chrono::seconds{5};
  return s;
}

// The header and payload go out in one gathered write, so they stay next to each other on the
// socket.
asio::awaitable<void> rawPeer::send(mux::frameHeader h, std::span<std::uint8_t const> payload) {
  auto header = mux::encodeHeader(h);
  std::array<asio::const_buffer, 2> bufs{asio::buffer(header),
                                         asio::buffer(payload.data(), payload.size())};
  co_await asio::async_write(s_, bufs, use_awaitable);
}

asio::awaitable<void> rawPeer::sendBytes(std::span<std::uint8_t const> bytes) {
  co_await asio::async_write(s_, asio::buffer(bytes.data(), bytes.size()), use_awaitable);
}

asio::awaitable<bool> rawPeer::readExactly(std::span<std::uint8_t> out,
                                           std::chrono::milliseconds limit) {
  asio::steady_timer timer(s_.get_executor(), limit);
  // The || operator waits for whichever finishes first and cancels the other; index 0 means the
  // read won.
  auto r = co_await (asio::async_read(s_, asio::buffer(out.data(), out.size()),
                                      as_tuple(use_awaitable)) ||
                     timer.async_wait(as_tuple(use_awaitable)));
  // A timeout returns false but leaves ended_ as it was.
  if (r.index() != 0) {
    co_return false;
  }
  auto [ec, n] = std::get<0>(r);
  // Any read error, end of file included, marks the peer as ended, and it stays marked.
  if (ec) {
    ended_ = true;
    co_return false;
  }
  co_return true;
}

asio::awaitable<std::optional<rawFrame>> rawPeer::read(std::chrono::milliseconds limit) {
  mux::headerBytes header;
  if (!co_await readExactly(header, limit)) {
    co_return std::nullopt;
  }
  rawFrame f;
  // Reads a big-endian 32-bit field starting at the given byte.
  auto get32 = [&](std::size_t at) {
    return (std::uint32_t{header[at]} << 24) | (std::uint32_t{header[at + 1]} << 16) |
           (std::uint32_t{header[at + 2]} << 8) | std::uint32_t{header[at + 3]};
  };
  // Header layout: byte 0 is the version, byte 1 the type, bytes 2-3 the flags, bytes 4-7 the
  // stream id and bytes 8-11 the length, all big-endian.
  f.h.version = header[0];
  f.h.type = static_cast<mux::frameType>(header[1]);
  f.h.flags = static_cast<std::uint16_t>((header[2] << 8) | header[3]);
  f.h.streamId = get32(4);
  f.h.length = get32(8);
  // Only data frames carry a payload. For the other types the length field holds a value such as a
  // window delta, ping value or goAway code, as the builders below show.
  if (f.h.type == mux::frameType::data && f.h.length > 0) {
    f.payload.resize(f.h.length);
    if (!co_await readExactly(f.payload, limit)) {
      co_return std::nullopt;
    }
  }
  co_return f;
}

asio::awaitable<bool> rawPeer::readsEnd(std::chrono::milliseconds limit) {
  std::uint8_t byte;
  // The result is ignored: a byte arriving and a timeout both leave ended_ unset, so only a failed
  // read gives true.
  co_await readExactly({&byte, 1}, limit);
  co_return ended_;
}

asio::awaitable<bool> rawPeer::staysQuiet(std::chrono::milliseconds quiet) {
  std::uint8_t byte;
  bool got = co_await readExactly({&byte, 1}, quiet);
  // True only when the timer won: no byte arrived and no error occurred.
  co_return !got && !ended_;
}

asio::awaitable<rawFrame> expectFrame(rawPeer& peer, mux::frameHeader want) {
  auto f = co_await peer.read();
  require(f.has_value(), "no frame arrived");
  // On a mismatch, the fields are printed as numbers to make the failure readable.
  EXPECT_EQ(f->h, want) << "type " << int(f->h.type) << " flags " << f->h.flags << " id "
                        << f->h.streamId << " length " << f->h.length;
  co_return std::move(*f);
}

peeredSession sessionWithPeer(asio::any_io_executor ex, mux::role r, mux::settings s) {
  local::socket a(ex);
  local::socket b(ex);
  asio::local::connect_pair(a, b);
  peeredSession p;
  p.sess = mux::session::create(mux::makeTransport(std::move(a)), r, s);
  p.peer = std::make_unique<rawPeer>(std::move(b));
  return p;
}

sessionPair connectedSessions(asio::any_io_executor ex, mux::settings s) {
  local::socket a(ex);
  local::socket b(ex);
  asio::local::connect_pair(a, b);
  // The client-role session runs on socket a and comes first, then the server-role session on b.
  return {mux::session::create(mux::makeTransport(std::move(a)), mux::role::client, s),
          mux::session::create(mux::makeTransport(std::move(b)), mux::role::server, s)};
}

// A window update carries its delta in the length field.
mux::frameHeader windowUpdate(std::uint32_t id, std::uint16_t flags, std::uint32_t delta) {
  return {.type = mux::frameType::windowUpdate, .flags = flags, .streamId = id, .length = delta};
}

mux::frameHeader dataFrame(std::uint32_t id, std::uint32_t len, std::uint16_t flags) {
  return {.type = mux::frameType::data, .flags = flags, .streamId = id, .length = len};
}

// A ping carries its value in the length field.
mux::frameHeader pingFrame(std::uint16_t flags, std::uint32_t value) {
  return {.type = mux::frameType::ping, .flags = flags, .length = value};
}

// A goAway carries its code in the length field.
mux::frameHeader goAwayFrame(std::uint32_t code) {
  return {.type = mux::frameType::goAway, .length = code};
}

}  // namespace vesk::test
