// Arbitrary bytes as everything the peer sends on a session's connection. An application on this
// end accepts every stream, echoes what it reads and closes; the run ends when the input does.

#include "mux/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

namespace {

namespace asio = boost::asio;
namespace mux = vesk::mux;
using asio::as_tuple;
using asio::use_awaitable;
using result = std::tuple<boost::system::error_code, std::size_t>;

// The peer: hands out the input in uneven pieces, one event-loop turn apart, and swallows writes.
class inputTransport final : public mux::transport {
 public:
  // The span points into the fuzzer's input, which is only valid during LLVMFuzzerTestOneInput;
  // io.run() returns before that call does.
  inputTransport(asio::any_io_executor ex, std::span<std::uint8_t const> input)
      : ex_(std::move(ex)), input_(input) {}

  asio::any_io_executor get_executor() override { return ex_; }

  asio::awaitable<result> readSome(asio::mutable_buffer b) override {
    // Posting first makes every read complete on a later loop turn, so the session's other tasks
    // run between pieces.
    co_await asio::post(ex_, use_awaitable);
    if (closed_) {
      co_return result{asio::error::operation_aborted, 0};
    }
    if (input_.empty()) {
      co_return result{asio::error::eof, 0};
    }
    // The piece sizes run 85, 596, 89 and so on, always between 1 and 1021 bytes.
    piece_ = piece_ * 7 % 1021 + 1;
    // Never more than the caller's buffer or the input that is left.
    std::size_t n = std::min({b.size(), input_.size(), piece_});
    std::memcpy(b.data(), input_.data(), n);
    input_ = input_.subspan(n);
    co_return result{boost::system::error_code{}, n};
  }

  asio::awaitable<result> writeAll(std::span<asio::const_buffer const> bufs) override {
    co_await asio::post(ex_, use_awaitable);
    if (closed_) {
      co_return result{asio::error::operation_aborted, 0};
    }
    // Every byte is reported as written, and none is kept.
    co_return result{boost::system::error_code{}, asio::buffer_size(bufs)};
  }

  // After this, every later read and write that passes its check ends with operation_aborted.
  void close() override { closed_ = true; }
  std::string localAddress() const override { return "127.0.0.1:1"; }
  std::string remoteAddress() const override { return "127.0.0.1:2"; }

 private:
  asio::any_io_executor ex_;
  std::span<std::uint8_t const> input_;
  std::size_t piece_ = 12;
  bool closed_ = false;
};

// Echoes until a read or a write fails, then closes the stream.
asio::awaitable<void> echo(mux::stream s) {
  std::array<char, 512> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
    if (ec) {
      break;
    }
    auto [wec, m] = co_await s.async_write_some(asio::buffer(buf.data(), n),
                                                as_tuple(use_awaitable));
    if (wec) {
      break;
    }
  }
  s.close();
}

// Ends on the first acceptStream error, such as when the session has closed.
asio::awaitable<void> acceptAll(std::shared_ptr<mux::session> sess) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, s] = co_await sess->acceptStream();
    if (ec) {
      co_return;
    }
    asio::co_spawn(ex, echo(s), asio::detached);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  asio::io_context io;
  mux::settings s;
  s.enableKeepAlive = false;
  // A small backlog keeps the number of queued, unaccepted streams low.
  s.acceptBacklog = 4;
  auto sess = mux::session::create(
      std::make_unique<inputTransport>(io.get_executor(), std::span(data, size)),
      mux::role::server, s);
  asio::co_spawn(io, acceptAll(sess), asio::detached);
  // acceptAll's copy now keeps the session alive, so io.run() returns once the input has run out
  // and every task has ended.
  sess.reset();
  io.run();
  return 0;
}
