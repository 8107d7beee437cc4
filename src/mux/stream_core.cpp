/*
 * Carries out one stream's reads, closing and life timers on the session's executor. The session's
 * reader drives the peer methods and the direct-read bracket, while the application calls
 * readSome, close and the deadline setters. The pending read lives in read_, and every finish
 * bumps readGen_, so timer and cancellation callbacks from an earlier read see a mismatch and do
 * nothing. The open and close timers use lifeGen_ the same way. Callbacks capture weak pointers
 * and do nothing once this core is gone.
 */
#include "mux/stream_core.hpp"

#include "mux/errors.hpp"
#include "mux/session.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include <algorithm>
#include <limits>

namespace vesk::mux {
namespace {

// The handler's associated executor, or ex when it has none, asked to count as outstanding work.
boost::asio::any_completion_executor trackWork(ioHandler const& h, boost::asio::any_io_executor const& ex) {
  return boost::asio::prefer(boost::asio::get_associated_executor(h, ex),
                             boost::asio::execution::outstanding_work.tracked);
}

}  // namespace

streamCore::streamCore(std::weak_ptr<session> owner, boost::asio::any_io_executor ex,
                       std::shared_ptr<void const> addresses, std::string const* local,
                       std::string const* remote, std::uint32_t id, streamPhase start,
                       settings const& config)
    : owner_(std::move(owner)),
      ex_(std::move(ex)),
      addresses_(std::move(addresses)),
      local_(local),
      remote_(remote),
      config_(config),
      state_(id, start, config.maxStreamWindowSize) {}

void streamCore::post(ioHandler h, boost::system::error_code ec, std::size_t n) {
  // Completions are always posted and never invoked inline, so a handler runs after its initiating
  // call returns even when the result is known at once.
  boost::asio::post(ex_, boost::asio::append(std::move(h), ec, n));
}

// ---- frames from the peer

void streamCore::peerAck() {
  // Only an open timer is stopped by the ACK; a close timer keeps running.
  if (state_.ack() && lifeKind_ == lifeTimer::open) {
    stopLifeTimer();
  }
  // The slot is released whether or not ack() reported a change.
  if (holdsSlot) {
    if (auto sess = owner_.lock()) {
      sess->releaseSlot(*this);
    }
  }
}

boost::system::error_code streamCore::peerFin() {
  // closed is either a protocol error for the reader to report or whether the stream is now fully
  // closed, in which case it leaves the session's table.
  auto closed = state_.fin();
  if (!closed) {
    return closed.error();
  }
  stopLifeTimer();
  if (*closed) {
    unregister();
  }
  wakeWriter();
  return {};
}

void streamCore::peerRst() {
  // A waiting read is not woken here; the reader's dataArrived call after the flags does that.
  state_.rst();
  stopLifeTimer();
  unregister();
  wakeWriter();
}

void streamCore::peerWindow(std::uint32_t n) {
  state_.growSendWindow(n);
  wakeWriter();
}

void streamCore::forceClosed() {
  // holdsSlot is dropped without releaseSlot, and both the waiting read and the writer are woken
  // to see the closed state.
  state_.forceClose();
  holdsSlot = false;
  stopLifeTimer();
  tryRead();
  wakeWriter();
}

// ---- timers

void streamCore::startOpenTimer() { startLifeTimer(lifeTimer::open, config_.streamOpenTimeout); }

void streamCore::startLifeTimer(lifeTimer kind, clock::duration d) {
  // One timer, created on first use, serves both the open and the close kind.
  if (!lifeTimer_) {
    lifeTimer_.emplace(ex_);
  }
  lifeKind_ = kind;
  std::uint64_t gen = ++lifeGen_;
  lifeTimer_->expires_after(d);
  lifeTimer_->async_wait([weak = weak_from_this(), gen](boost::system::error_code ec) {
    auto self = weak.lock();
    if (!ec && self) {
      self->onLifeTimer(gen);
    }
  });
}

void streamCore::stopLifeTimer() {
  // lifeKind_ is set only after the timer exists, so this return also covers a timer never
  // created.
  if (lifeKind_ == lifeTimer::none) {
    return;
  }
  lifeKind_ = lifeTimer::none;
  ++lifeGen_;
  lifeTimer_->cancel();
}

void streamCore::onLifeTimer(std::uint64_t gen) {
  // A wait from an earlier start or a stop that fired anyway.
  if (gen != lifeGen_) {
    return;
  }
  auto kind = lifeKind_;
  lifeKind_ = lifeTimer::none;
  auto sess = owner_.lock();
  if (kind == lifeTimer::open && sess) {
    // No ACK in time: the peer is not serving this session, so the whole session goes.
    sess->close();
    return;
  }
  // Once the close timer expires, the stream leaves the table, the peer gets an RST, and the read
  // and writer are woken.
  if (kind == lifeTimer::close && state_.closeTimedOut()) {
    unregister();
    if (sess) {
      sess->queueControl({.type = frameType::windowUpdate, .flags = flagRst, .streamId = id()});
    }
    tryRead();
    wakeWriter();
  }
}

// ---- closing

void streamCore::close() {
  auto effect = state_.close();
  // Without a FIN to send nothing changes, which makes a repeated close a no-op.
  if (!effect.sendFin) {
    return;
  }
  stopLifeTimer();
  if (auto sess = owner_.lock()) {
    sess->queueControl({.type = frameType::windowUpdate, .flags = flagFin, .streamId = id()});
  }
  tryRead();
  wakeWriter();
  if (effect.reachedClosed) {
    unregister();
  }
  if (effect.startCloseTimer) {
    startLifeTimer(lifeTimer::close, config_.streamCloseTimeout);
  }
}

void streamCore::unregister() {
  if (auto sess = owner_.lock()) {
    sess->unregisterStream(id());
  }
}

// ---- reading

void streamCore::readSome(boost::asio::mutable_buffer b, ioHandler h) {
  if (read_) {
    post(std::move(h), boost::asio::error::already_started, 0);
    return;
  }
  // A zero-size buffer completes with 0 bytes at once, even at end of stream or after a reset.
  if (b.size() == 0) {
    post(std::move(h), {}, 0);
    return;
  }
  std::uint64_t gen = ++readGen_;
  auto slot = boost::asio::get_associated_cancellation_slot(h);
  auto& op = read_.emplace();
  op.buf = b;
  op.work = trackWork(h, ex_);
  op.h.emplace(std::move(h));
  op.self = shared_from_this();
  // An immediate result needs no cancellation handler or timer.
  if (tryRead()) {
    return;
  }
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this(), gen](boost::asio::cancellation_type) {
      auto self = weak.lock();
      // The generation check stops a handler left from a finished read from ending a later one.
      if (self && self->read_ && self->readGen_ == gen) {
        self->stopRead(boost::asio::error::operation_aborted);
      }
    });
  }
  armRead();
}

bool streamCore::tryRead() {
  if (!read_) {
    return false;
  }
  switch (state_.readable()) {
    case readiness::reset:
      finishRead(error::connectionReset, 0);
      return true;
    case readiness::endOfStream:
      finishRead(boost::asio::error::eof, 0);
      return true;
    case readiness::data: {
      auto& b = read_->buf;
      std::size_t n = state_.read({static_cast<std::uint8_t*>(b.data()), b.size()});
      sendWindowUpdate();
      finishRead({}, n);
      return true;
    }
    case readiness::wait:
      break;
  }
  // The deadline is checked only while waiting, so ready data or end of stream wins over an
  // expired deadline.
  if (clock::now() >= readDeadline_) {
    finishRead(error::deadlineReached, 0);
    return true;
  }
  return false;
}

void streamCore::sendWindowUpdate() {
  auto delta = state_.windowUpdate(false);
  if (!delta) {
    return;
  }
  // Fails only once the session has ended, which a read does not report.
  if (auto sess = owner_.lock()) {
    sess->queueControl({.type = frameType::windowUpdate, .streamId = id(), .length = *delta});
  }
}

void streamCore::finishRead(boost::system::error_code ec, std::size_t n) {
  // Cleared so a stop deferred during a direct read cannot end the next read.
  readStop_ = {};
  ioHandler h = std::move(*read_->h);
  auto self = std::move(read_->self);  // keeps this alive until the end of this call
  read_.reset();
  // Invalidates the timer and cancellation callbacks of this read.
  ++readGen_;
  if (readTimer_) {
    readTimer_->cancel();
  }
  post(std::move(h), ec, n);
}

void streamCore::armRead() {
  if (!read_ || readDeadline_ == clock::time_point::max()) {
    return;
  }
  if (!readTimer_) {
    readTimer_.emplace(ex_);
  }
  readTimer_->expires_at(readDeadline_);
  readTimer_->async_wait([weak = weak_from_this(), gen = readGen_](boost::system::error_code ec) {
    auto self = weak.lock();
    if (!ec && self) {
      self->onReadTimer(gen);
    }
  });
}

void streamCore::onReadTimer(std::uint64_t gen) {
  // The clock is checked again because setReadDeadline may have moved the deadline later after the
  // timer was armed.
  if (read_ && gen == readGen_ && clock::now() >= readDeadline_) {
    stopRead(error::deadlineReached);
  }
}

// A deadline or cancellation ends a waiting read, unless the connection is filling its buffer:
// then the read ends when that is done.
void streamCore::stopRead(boost::system::error_code ec) {
  if (directRead_) {
    readStop_ = ec;
    return;
  }
  finishRead(ec, 0);
}

std::span<std::uint8_t> streamCore::directTarget() {
  // The target is offered only when a read waits, no connection read is already filling it,
  // nothing is buffered ahead (byte order), and the stream is not reset.
  if (!read_ || directRead_ || state_.buffered() != 0 || state_.phase() == streamPhase::reset) {
    return {};
  }
  return {static_cast<std::uint8_t*>(read_->buf.data()), read_->buf.size()};
}

void streamCore::directFilled(std::size_t n) {
  state_.consumeDirect(n);
  sendWindowUpdate();
  finishRead({}, n);
}

void streamCore::beginDirect() {
  directRead_ = true;
  // Records which read the connection is filling, for endDirect to match.
  directGen_ = readGen_;
}

void streamCore::endDirect(std::size_t n) {
  directRead_ = false;
  if (!read_ || directGen_ != readGen_) {
    return;  // the session ended meanwhile; the connection wrote nothing
  }
  // Delivered bytes win over a deferred stop, and finishRead clears that stop.
  if (n > 0) {
    directFilled(n);
  } else if (readStop_) {
    finishRead(readStop_, 0);
  } else {
    tryRead();
  }
}

void streamCore::setReadDeadline(clock::time_point t) {
  readDeadline_ = t;
  // A past deadline ends the read now; otherwise expires_at re-arms the timer, and the earlier
  // wait completes with operation_aborted and does nothing.
  if (read_ && !tryRead()) {
    armRead();
  }
}

}  // namespace vesk::mux
