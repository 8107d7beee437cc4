#pragma once
// Reaching a tunnel client for the reverse proxy: dialTunnel opens a data stream on the client's
// session and names the subdomain on it; countingConn is that stream as a connection whose
// traffic feeds the client's counters.

#include "common/result.hpp"
#include "mux/stream.hpp"
#include "server/registry.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/compose.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vesk {

struct server;

// One proxy connection to a tunnel client: a data stream of its session, an Asio
// AsyncReadStream/AsyncWriteStream (Beast runs on it). Reads add to the client's bytesFromHome,
// writes to bytesToHome; the first close() lowers activeStreams, every close() closes the stream.
// Owned by the proxy's pool or by the request using it; used only on the session's executor.
// Destroying it closes it.
class countingConn {
 public:
  using executor_type = boost::asio::any_io_executor;

  countingConn(mux::stream s, std::shared_ptr<tunnelClient> c);
  ~countingConn();
  countingConn(countingConn const&) = delete;
  countingConn& operator=(countingConn const&) = delete;

  executor_type get_executor() const { return s_.get_executor(); }

  // The handler's executor and cancellation slot carry through to the stream's operation, so
  // deadlines raced with `||` still stop it.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(MutableBufferSequence const& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        countedOp<MutableBufferSequence, direction::read>{this, buffers}, token, s_);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(ConstBufferSequence const& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        countedOp<ConstBufferSequence, direction::write>{this, buffers}, token, s_);
  }

  void close();
  void setDeadline(std::chrono::steady_clock::time_point t) { s_.setDeadline(t); }
  void setReadDeadline(std::chrono::steady_clock::time_point t) { s_.setReadDeadline(t); }
  void setWriteDeadline(std::chrono::steady_clock::time_point t) { s_.setWriteDeadline(t); }
  std::string localAddress() const { return s_.localAddress(); }
  std::string remoteAddress() const { return s_.remoteAddress(); }

  tunnelClient& client() const { return *c_; }
  // Traffic through this connection alone (the client's counters add up every connection).
  std::uint64_t bytesRead() const { return read_; }
  std::uint64_t bytesWritten() const { return written_; }

 private:
  enum class direction { read, write };

  // One read or write on the stream, counted when it completes.
  template <class Buffers, direction Dir>
  struct countedOp {
    countingConn* conn;
    Buffers buffers;
    bool started = false;
    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        started = true;
        if constexpr (Dir == direction::read) {
          conn->s_.async_read_some(buffers, std::move(self));
        } else {
          conn->s_.async_write_some(buffers, std::move(self));
        }
        return;
      }
      if constexpr (Dir == direction::read) {
        conn->countRead(n);
      } else {
        conn->countWritten(n);
      }
      self.complete(ec, n);
    }
  };

  void countRead(std::size_t n);
  void countWritten(std::size_t n);

  mux::stream s_;
  std::shared_ptr<tunnelClient> c_;
  std::atomic<bool> once_{false};
  std::uint64_t read_ = 0;
  std::uint64_t written_ = 0;
};

using connPtr = std::unique_ptr<countingConn>;

// The proxy's only way to reach a client. `address` is host:port (or a bare host); the host,
// lower-cased, must be a label under the base domain that a client holds. Fails with
// "bad upstream host %q", "no active tunnel for %q", or the multiplexer's error.
boost::asio::awaitable<result<connPtr>> dialTunnel(server& srv, std::string address);

}  // namespace vesk
