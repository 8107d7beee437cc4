#pragma once
// Reading and writing control messages and header lines on one stream of a session. These run
// over any Asio byte stream (a multiplexed stream, a TCP socket in tests), so they are templates.
// Each call is used by one task at a time on its stream; deadlines are the caller's, set on the
// stream. Failures carry the stream's error text, "header line too long", or the JSON error.

#include "common/json.hpp"
#include "common/result.hpp"
#include "protocol/header_line.hpp"
#include "protocol/messages.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace vesk::protocol {

namespace detail {

inline constexpr auto ioToken = boost::asio::as_tuple(boost::asio::use_awaitable);

// The whole text in a single write operation: a message or header line is never split into
// several writes of the caller's.
template <class S>
boost::asio::awaitable<result<void>> writeWhole(S& s, std::string bytes) {
  auto [ec, n] = co_await boost::asio::async_write(s, boost::asio::buffer(bytes), ioToken);
  if (ec) {
    co_return fail(ec.message());
  }
  co_return result<void>{};
}

// One JSON value of at most `limit` bytes. Reads in chunks no larger than what the limit still
// allows; bytes after the value are dropped, since nothing follows a message on its stream.
template <class S>
boost::asio::awaitable<result<boost::json::value>> readValue(S& s, std::size_t limit) {
  jsonValueReader reader(limit);
  std::array<char, 4096> buf;
  for (;;) {
    std::size_t room = std::min(buf.size(), reader.remaining());
    if (room == 0) {
      if (auto end = reader.finish(); !end) {
        co_return end.error();
      }
      break;
    }
    auto [ec, n] = co_await s.async_read_some(boost::asio::buffer(buf.data(), room), ioToken);
    if (n > 0) {
      auto st = reader.feed(std::string_view(buf.data(), n));
      if (!st) {
        co_return st.error();
      }
      if (st->done) {
        break;
      }
    }
    if (ec) {
      // A number at the top level ends with its input; anything else cut off is a failure.
      if (ec == boost::asio::error::eof && reader.finish()) {
        break;
      }
      co_return fail(ec.message());
    }
  }
  co_return reader.release();
}

}  // namespace detail

// Writes the message and its line feed in a single write.
template <class S, class T>
boost::asio::awaitable<result<void>> writeMessage(S& s, T const& msg) {
  std::string line = encodeMessage(msg);
  auto written = co_await detail::writeWhole(s, std::move(line));
  co_return written;
}

// Reads exactly one message of at most `limit` bytes into msg.
template <class S, class T>
boost::asio::awaitable<result<void>> readMessage(S& s, T& msg, std::size_t limit) {
  auto value = co_await detail::readValue(s, limit);
  if (!value) {
    co_return value.error();
  }
  co_return decodeMessage(*value, msg);
}

// The control request and push messages, all capped alike.
template <class S, class T>
boost::asio::awaitable<result<void>> readCtl(S& s, T& msg) {
  auto got = co_await readMessage(s, msg, ctlLimit);
  co_return got;
}

// A header line without its line feed (a carriage return before it stays). Reads one byte at a
// time so that nothing after the line feed is taken from the stream: those bytes belong to the
// proxied connection or the next message.
template <class S>
boost::asio::awaitable<result<std::string>> readLine(S& s) {
  std::string line;
  char c = 0;
  for (;;) {
    if (line.size() >= headerLineCap) {
      co_return fail("header line too long");
    }
    auto [ec, n] = co_await s.async_read_some(boost::asio::buffer(&c, 1), detail::ioToken);
    if (n == 1 && c == '\n') {
      co_return result<std::string>(boost::system::in_place_value, std::move(line));
    }
    if (n == 1) {
      line.push_back(c);
    }
    if (ec) {
      co_return fail(ec.message());
    }
  }
}

// The data stream's first bytes: the label and a line feed, in a single write.
template <class S>
boost::asio::awaitable<result<void>> writeHeaderLine(S& s, std::string label) {
  std::string line = headerLine(label);
  auto written = co_await detail::writeWhole(s, std::move(line));
  co_return written;
}

// The push stream's first bytes, in a single write.
template <class S>
boost::asio::awaitable<result<void>> writePushMarker(S& s) {
  std::string line(pushMarkerLine);
  auto written = co_await detail::writeWhole(s, std::move(line));
  co_return written;
}

}  // namespace vesk::protocol
