#pragma once
// The far end of a session for tests: speaks raw frames over a socket pair, so the tests see the
// exact bytes the session writes. Also builds sessions over socket pairs.

#include "mux/frame.hpp"
#include "mux/session.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vesk::test {

// Settings for tests: keep-alive off (its pings would interleave with the frames under test)
// and time-outs short enough that a lost frame fails the test quickly.
mux::settings testSettings();

struct rawFrame {
  mux::frameHeader h;  // fields as they were on the wire, version and type unchecked
  std::vector<std::uint8_t> payload;
};

class rawPeer {
 public:
  explicit rawPeer(boost::asio::local::stream_protocol::socket s) : s_(std::move(s)) {}

  boost::asio::awaitable<void> send(mux::frameHeader h, std::span<std::uint8_t const> payload = {});
  boost::asio::awaitable<void> sendBytes(std::span<std::uint8_t const> bytes);
  // The next frame, or nothing when the connection ended or no frame came within limit.
  boost::asio::awaitable<std::optional<rawFrame>> read(
      std::chrono::milliseconds limit = std::chrono::seconds{5});
  // True when the connection ends within limit with no further frame.
  boost::asio::awaitable<bool> readsEnd(std::chrono::milliseconds limit = std::chrono::seconds{5});
  // True when no byte arrives within quiet.
  boost::asio::awaitable<bool> staysQuiet(std::chrono::milliseconds quiet);
  boost::asio::local::stream_protocol::socket& socket() { return s_; }

 private:
  boost::asio::awaitable<bool> readExactly(std::span<std::uint8_t> out,
                                          std::chrono::milliseconds limit);
  boost::asio::local::stream_protocol::socket s_;
  bool ended_ = false;
};

struct peeredSession {
  std::shared_ptr<mux::session> sess;
  std::unique_ptr<rawPeer> peer;
};

peeredSession sessionWithPeer(boost::asio::any_io_executor ex, mux::role r,
                              mux::settings s = testSettings());

struct sessionPair {
  std::shared_ptr<mux::session> client;
  std::shared_ptr<mux::session> server;
};

sessionPair connectedSessions(boost::asio::any_io_executor ex, mux::settings s = testSettings());

// Reads the next frame and checks its header; fails the test when none comes.
boost::asio::awaitable<rawFrame> expectFrame(rawPeer& peer, mux::frameHeader want);

// Frames the tests expect, by kind.
mux::frameHeader windowUpdate(std::uint32_t id, std::uint16_t flags, std::uint32_t delta = 0);
mux::frameHeader dataFrame(std::uint32_t id, std::uint32_t len, std::uint16_t flags = 0);
mux::frameHeader pingFrame(std::uint16_t flags, std::uint32_t value);
mux::frameHeader goAwayFrame(std::uint32_t code);

}  // namespace vesk::test
