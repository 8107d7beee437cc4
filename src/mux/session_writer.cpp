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
    armWriteGuard();
    auto [ec, n] = co_await transport_->writeAll(batch_);
    ++guardGen_;
    writeGuard_.cancel();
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
  taskDone();
}

// A write that has not finished within the write time-out means the peer stopped reading: the
// session ends, which also releases the payloads the write still references.
void session::armWriteGuard() {
  writeGuard_.expires_after(settings_.connectionWriteTimeout);
  writeGuard_.async_wait([weak = weak_from_this(), gen = guardGen_](error_code ec) {
    auto self = weak.lock();
    if (ec || !self || gen != self->guardGen_) {
      return;
    }
    self->endSession(error::connectionWriteTimeout, false);
    self->closeTransport();  // also when a flush was under way
  });
}

}  // namespace vesk::mux
