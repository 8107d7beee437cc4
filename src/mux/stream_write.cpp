// The write side of streamCore: Data frames cut to the send window, each awaited until the
// session's writer has written it.

#include "mux/errors.hpp"
#include "mux/session.hpp"
#include "mux/stream_core.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>

#include <algorithm>
#include <limits>

namespace vesk::mux {

void streamCore::writeSome(writePieces const& w, ioHandler h) {
  if (write_) {
    post(std::move(h), boost::asio::error::already_started, 0);
    return;
  }
  std::size_t total = 0;
  for (std::size_t i = 0; i < w.count; ++i) {
    total += w.pieces[i].size();
  }
  if (total == 0) {
    post(std::move(h), {}, 0);
    return;
  }
  std::uint64_t gen = ++writeGen_;
  auto slot = boost::asio::get_associated_cancellation_slot(h);
  auto& op = write_.emplace();
  op.w = w;
  op.total = total;
  op.work = boost::asio::prefer(boost::asio::get_associated_executor(h, ex_),
                                boost::asio::execution::outstanding_work.tracked);
  op.h.emplace(std::move(h));
  op.self = shared_from_this();
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this(), gen](boost::asio::cancellation_type) {
      auto self = weak.lock();
      if (self && self->write_ && self->writeGen_ == gen) {
        self->giveUpWrite(boost::asio::error::operation_aborted);
      }
    });
  }
  stepWrite();
}

// Sends the next Data frame, waits for window, or finishes.
void streamCore::stepWrite() {
  auto& op = *write_;
  op.stage = writeStage::idle;
  if (auto ec = state_.writable()) {
    finishWrite(ec);
    return;
  }
  if (op.sent == op.total) {
    finishWrite({});
    return;
  }
  if (op.stopWith) {
    finishWrite(op.stopWith);
    return;
  }
  auto sess = owner_.lock();
  if (!sess || sess->isClosed()) {
    finishWrite(error::streamClosed);
    return;
  }
  if (clock::now() >= writeDeadline_) {
    finishWrite(error::deadlineReached);
    return;
  }
  if (state_.sendWindow() == 0) {
    op.stage = writeStage::waitWindow;
    armWrite();
    return;
  }
  if (!queueChunk(*sess)) {
    finishWrite(error::streamClosed);
    return;
  }
  armWrite();
}

// Queues one Data frame with as much of the write as the send window allows.
bool streamCore::queueChunk(session& sess) {
  auto& op = *write_;
  std::size_t want = std::min<std::size_t>(op.total - op.sent,
                                           std::numeric_limits<std::uint32_t>::max());
  op.chunk = state_.takeSendWindow(want);
  // The frame's payload: the pieces of the write from offset sent, chunk bytes long.
  op.sliceCount = 0;
  std::size_t skip = op.sent;
  std::size_t left = op.chunk;
  for (std::size_t i = 0; i < op.w.count && left > 0; ++i) {
    auto piece = op.w.pieces[i];
    if (skip >= piece.size()) {
      skip -= piece.size();
      continue;
    }
    piece += skip;
    skip = 0;
    std::size_t n = std::min(left, piece.size());
    op.slices[op.sliceCount++] = boost::asio::const_buffer(piece.data(), n);
    left -= n;
  }
  frameHeader h{.type = frameType::data,
                .streamId = id(),
                .length = static_cast<std::uint32_t>(op.chunk)};
  auto seq = sess.queueFrame(h, {op.slices.data(), op.sliceCount}, this);
  if (!seq) {
    state_.returnSendWindow(op.chunk);
    return false;
  }
  op.seq = *seq;
  op.stage = writeStage::queued;
  op.frameLimit = clock::now() + config_.connectionWriteTimeout;
  return true;
}

void streamCore::frameWritten(boost::system::error_code ec) {
  if (!write_ || write_->stage != writeStage::queued) {
    return;
  }
  write_->stage = writeStage::idle;
  if (ec) {
    auto sess = owner_.lock();
    finishWrite(!sess || sess->isClosed() ? make_error_code(error::streamClosed) : ec);
    return;
  }
  write_->sent += write_->chunk;
  stepWrite();
}

// A deadline, the write time-out, a cancellation or a reset stops the write. A frame still in
// the queue is taken back (its payload is the caller's memory); one the writer is writing cannot
// be, so the write then ends when that frame is done.
void streamCore::giveUpWrite(boost::system::error_code ec) {
  auto& op = *write_;
  if (op.stage == writeStage::queued) {
    auto sess = owner_.lock();
    if (!sess || !sess->abandonFrame(op.seq)) {
      op.stopWith = ec;
      return;
    }
    state_.returnSendWindow(op.chunk);
  }
  finishWrite(ec);
}

void streamCore::wakeWriter() {
  if (!write_) {
    return;
  }
  if (write_->stage == writeStage::waitWindow) {
    stepWrite();
  } else if (write_->stage == writeStage::queued && state_.phase() == streamPhase::reset) {
    giveUpWrite(error::connectionReset);
  }
}

void streamCore::finishWrite(boost::system::error_code ec) {
  ioHandler h = std::move(*write_->h);
  std::size_t n = write_->sent;
  auto self = std::move(write_->self);  // keeps this alive until the end of this call
  write_.reset();
  ++writeGen_;
  if (writeTimer_) {
    writeTimer_->cancel();
  }
  post(std::move(h), ec, n);
}

void streamCore::armWrite() {
  auto& op = *write_;
  auto at = writeDeadline_;
  if (op.stage == writeStage::queued) {
    at = std::min(at, op.frameLimit);
  }
  if (at == clock::time_point::max()) {
    return;
  }
  if (!writeTimer_) {
    writeTimer_.emplace(ex_);
  }
  writeTimer_->expires_at(at);
  writeTimer_->async_wait([weak = weak_from_this(), gen = writeGen_](boost::system::error_code ec) {
    auto self = weak.lock();
    if (!ec && self) {
      self->onWriteTimer(gen);
    }
  });
}

void streamCore::onWriteTimer(std::uint64_t gen) {
  if (!write_ || gen != writeGen_) {
    return;
  }
  auto now = clock::now();
  auto stage = write_->stage;
  if (now >= writeDeadline_ && stage != writeStage::idle) {
    giveUpWrite(error::deadlineReached);
  } else if (stage == writeStage::queued && now >= write_->frameLimit) {
    giveUpWrite(error::connectionWriteTimeout);
  }
}

void streamCore::setWriteDeadline(clock::time_point t) {
  writeDeadline_ = t;
  if (!write_) {
    return;
  }
  if (clock::now() >= t) {
    onWriteTimer(writeGen_);
  } else {
    armWrite();
  }
}

}  // namespace vesk::mux
