// The session's writer: drains everything queued into one vectored write per batch.

#include "mux/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vesk::mux {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
// Bounds one write so that a slow but live connection finishes it within the write time-out.
constexpr std::size_t maxBatchBytes = 1 << 20;
}  // namespace

asio::awaitable<void> session::writeLoop(std::shared_ptr<session> /*self: keeps the session alive*/) {
  for (;;) {
    if (queue_.empty()) {
      if (ended_) {
        break;
      }
      co_await writerWake_.wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (ended_ && !flushing_) {
      break;
    }
    queue_.takeBatch(batch_, maxBatchBytes);
    batchStart_ = std::chrono::steady_clock::now();
    batchWriting_ = true;
    ++batchGen_;
    if (!guardArmed_) {
      armWriteGuard(batchStart_ + settings_.connectionWriteTimeout);
    }
    auto [ec, n] = co_await transport_->writeAll(batch_);
    batchWriting_ = false;
    if (ec) {
      endSession(ec, false);
    }
    queue_.finishBatch(ec);
    if (ec) {
      break;
    }
  }
  queue_.failAll(error::sessionShutdown);
  if (flushing_) {
    flushTimer_.cancel();
    transport_->close();
  }
  writeGuard_.cancel();
  taskDone();
}

// A write that has not finished within the write time-out means the peer stopped reading: the
// session ends, which also releases the payloads the write still references.
void session::armWriteGuard(std::chrono::steady_clock::time_point at) {
  guardArmed_ = true;
  writeGuard_.expires_at(at);
  writeGuard_.async_wait([weak = weak_from_this(), gen = batchGen_](error_code ec) {
    auto self = weak.lock();
    if (self) {
      self->guardArmed_ = false;
    }
    if (!ec && self) {
      self->onWriteGuard(gen);
    }
  });
}

void session::onWriteGuard(std::uint64_t gen) {
  if (!batchWriting_ || (ended_ && !flushing_)) {
    return;  // the next batch arms the guard again
  }
  auto limit = batchStart_ + settings_.connectionWriteTimeout;
  if (gen != batchGen_ || std::chrono::steady_clock::now() < limit) {
    armWriteGuard(limit);  // a later batch is being written: watch that one
    return;
  }
  endSession(error::connectionWriteTimeout, false);
  closeTransport();  // also when a flush was under way
}

}  // namespace vesk::mux
