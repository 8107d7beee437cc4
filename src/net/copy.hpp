#pragma once
// Copying bytes from one stream to another through one fixed buffer until the source ends or
// either side fails. The buffer lives in the coroutine frame: no allocation per chunk.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstddef>
#include <cstdint>

namespace vesk::net {

inline constexpr std::size_t copyBufferSize = 64 * 1024;

// Returns the number of bytes copied. Errors end the copy and are not reported: every caller
// treats the end of a copy the same way, whatever its cause.
template <class From, class To>
boost::asio::awaitable<std::uint64_t> copyBytes(From& from, To& to) {
  namespace asio = boost::asio;
  std::array<char, copyBufferSize> buf;
  std::uint64_t total = 0;
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n),
                                                 asio::as_tuple(asio::use_awaitable));
      total += w;
      if (wec) {
        co_return total;
      }
    }
    if (rec) {
      co_return total;
    }
  }
}

}  // namespace vesk::net
