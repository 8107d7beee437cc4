#pragma once
// transport: the connection a session runs over, type-erased so that a TCP socket, a TLS stream
// and a test pipe look alike. Owned by its session and used only on its executor.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace vesk::mux {

class transport {
 public:
  virtual ~transport() = default;
  virtual boost::asio::any_io_executor get_executor() = 0;
  virtual boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> readSome(
      boost::asio::mutable_buffer b) = 0;
  // Reads into the first buffer and then the next, in one call where the stream allows; by
  // default into the first buffer only.
  virtual boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> readSomeInto(
      std::span<boost::asio::mutable_buffer const> bufs) {
    return readSome(bufs.front());
  }
  // Writes every byte of every buffer (one vectored write where the stream allows).
  virtual boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> writeAll(
      std::span<boost::asio::const_buffer const> bufs) = 0;
  virtual void close() = 0;                     // idempotent; makes pending reads/writes fail
  virtual std::string localAddress() const = 0;  // "ip:port" or "" when unknown
  virtual std::string remoteAddress() const = 0;
};

namespace detail {

// "ip:port" ("[v6]:port" for IPv6) of an IP endpoint; "" for other kinds of endpoint.
template <class Endpoint>
std::string endpointText(Endpoint const& ep) {
  if constexpr (requires { ep.address(); ep.port(); }) {
    auto addr = ep.address();
    std::string host = addr.to_string();
    if (addr.is_v6()) {
      host = "[" + host + "]";
    }
    return host + ":" + std::to_string(ep.port());
  } else {
    return {};
  }
}

// True for plain sockets, whose writes gather many buffers in one system call.
template <class S>
concept plainSocket = requires(S& s) {
  typename S::protocol_type;
  s.native_handle();
};

template <class S>
auto& lowestLayer(S& s) {
  if constexpr (requires { s.lowest_layer(); }) {
    return s.lowest_layer();
  } else {
    return s;
  }
}

// Adapts an Asio AsyncReadStream + AsyncWriteStream. Streams that are not plain sockets (TLS)
// get the frames of one write copied into one buffer, so that small headers do not each become
// a record of their own.
template <class AsyncStream>
class streamTransport final : public transport {
 public:
  explicit streamTransport(AsyncStream s) : s_(std::move(s)) {
    // Small frames (window updates, pings, FINs) must not wait for the peer's delayed ACK.
    using lowest = std::remove_cvref_t<decltype(lowestLayer(s_))>;
    if constexpr (requires { typename lowest::protocol_type; }) {
      if constexpr (std::is_same_v<typename lowest::protocol_type, boost::asio::ip::tcp>) {
        boost::system::error_code ignored;
        lowestLayer(s_).set_option(boost::asio::ip::tcp::no_delay(true), ignored);
      }
    }
  }

  boost::asio::any_io_executor get_executor() override { return s_.get_executor(); }

  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> readSome(
      boost::asio::mutable_buffer b) override {
    return s_.async_read_some(b, boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> readSomeInto(
      std::span<boost::asio::mutable_buffer const> bufs) override {
    if constexpr (plainSocket<AsyncStream>) {
      return s_.async_read_some(bufs, boost::asio::as_tuple(boost::asio::use_awaitable));
    } else {
      return readSome(bufs.front());
    }
  }

  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> writeAll(
      std::span<boost::asio::const_buffer const> bufs) override {
    if constexpr (plainSocket<AsyncStream>) {
      return boost::asio::async_write(s_, bufs, boost::asio::as_tuple(boost::asio::use_awaitable));
    } else {
      staging_.resize(boost::asio::buffer_size(bufs));
      boost::asio::buffer_copy(boost::asio::buffer(staging_), bufs);
      return boost::asio::async_write(s_, boost::asio::buffer(staging_),
                                      boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

  void close() override {
    boost::system::error_code ignored;
    if constexpr (requires { lowestLayer(s_).close(ignored); }) {
      lowestLayer(s_).close(ignored);
    } else {
      lowestLayer(s_).close();
    }
  }

  std::string localAddress() const override {
    if constexpr (requires { lowestLayer(s_).local_endpoint(); }) {
      boost::system::error_code ec;
      auto ep = lowestLayer(s_).local_endpoint(ec);
      return ec ? std::string{} : endpointText(ep);
    } else {
      return {};
    }
  }

  std::string remoteAddress() const override {
    if constexpr (requires { lowestLayer(s_).remote_endpoint(); }) {
      boost::system::error_code ec;
      auto ep = lowestLayer(s_).remote_endpoint(ec);
      return ec ? std::string{} : endpointText(ep);
    } else {
      return {};
    }
  }

 private:
  mutable AsyncStream s_;
  std::vector<std::uint8_t> staging_;
};

}  // namespace detail

// Adapter for any Asio AsyncReadStream+AsyncWriteStream (tcp::socket, ssl::stream<tcp::socket>,
// local::stream_protocol::socket). close() on a TLS stream closes the lowest layer.
template <class AsyncStream>
std::unique_ptr<transport> makeTransport(AsyncStream s) {
  return std::make_unique<detail::streamTransport<AsyncStream>>(std::move(s));
}

}  // namespace vesk::mux
