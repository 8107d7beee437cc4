#pragma once
// stream: a cheap copyable handle to one multiplexed stream (shared ownership of its state).
// Models Asio's AsyncReadStream and AsyncWriteStream, so asio::async_read/async_write and Beast
// run on it unchanged; end of stream is boost::asio::error::eof. Use it only on its session's
// executor. At most one read and one write may be outstanding at a time (Asio's rule); a second
// one fails with boost::asio::error::already_started. A default-constructed stream is empty.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace vesk::mux {

class streamCore;

using ioHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

// Up to eight pieces of one write, referenced (not copied) until the write completes.
struct writePieces {
  static constexpr std::size_t maxPieces = 8;
  std::array<boost::asio::const_buffer, maxPieces> pieces{};
  std::size_t count = 0;
};

class stream {
 public:
  using executor_type = boost::asio::any_io_executor;

  stream() = default;
  explicit stream(std::shared_ptr<streamCore> core);

  executor_type get_executor() const;

  template <class MutableBufferSequence, class Token>
  auto async_read_some(MutableBufferSequence const& buffers, Token&& token) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      first = boost::asio::mutable_buffer(*it);
      if (first.size() != 0) {
        break;
      }
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        readInit{core_}, token, first);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(ConstBufferSequence const& buffers, Token&& token) {
    writePieces w;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && w.count < writePieces::maxPieces;
         ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() != 0) {
        w.pieces[w.count++] = b;
      }
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        writeInit{core_}, token, w);
  }

  void close();  // sends FIN (queued, not awaited); closing again does nothing
  void setDeadline(std::chrono::steady_clock::time_point t);      // read and write
  void setReadDeadline(std::chrono::steady_clock::time_point t);  // time_point::max() = none
  void setWriteDeadline(std::chrono::steady_clock::time_point t);
  std::uint32_t id() const;
  std::string localAddress() const;
  std::string remoteAddress() const;
  explicit operator bool() const { return core_ != nullptr; }

 private:
  struct readInit {
    std::shared_ptr<streamCore> core;
    template <class Handler>
    void operator()(Handler&& h, boost::asio::mutable_buffer b) const {
      readSomeImpl(core, b, ioHandler(std::forward<Handler>(h)));
    }
  };
  struct writeInit {
    std::shared_ptr<streamCore> core;
    template <class Handler>
    void operator()(Handler&& h, writePieces const& w) const {
      writeSomeImpl(core, w, ioHandler(std::forward<Handler>(h)));
    }
  };

  static void readSomeImpl(std::shared_ptr<streamCore> const& core, boost::asio::mutable_buffer b,
                           ioHandler h);
  static void writeSomeImpl(std::shared_ptr<streamCore> const& core, writePieces const& w,
                            ioHandler h);

  std::shared_ptr<streamCore> core_;
};

}  // namespace vesk::mux
