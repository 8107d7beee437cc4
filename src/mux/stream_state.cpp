/*
 * Keeps one stream's phase, windows and receive buffer, and changes them only when called. Peer
 * flags and local closes move phase_. Data frames shrink the receive window until reads free room
 * for an update. Writes borrow send window one frame at a time. Each method returns what changed
 * for the owner to act on.
 */
#include "mux/stream_state.hpp"

#include "mux/errors.hpp"

#include <algorithm>

namespace vesk::mux {

// A maxWindow below initialWindow is raised to it; buffer_ is built from the clamped maxWindow_,
// which works because maxWindow_ is declared before buffer_.
streamState::streamState(std::uint32_t id, streamPhase start, std::uint32_t maxWindow)
    : id_(id), phase_(start), maxWindow_(std::max(maxWindow, initialWindow)), buffer_(maxWindow_) {}

bool streamState::ack() {
  if (phase_ != streamPhase::synSent) {
    return false;
  }
  phase_ = streamPhase::established;
  return true;
}

// A FIN before this end closed leaves the stream half-closed (remoteClose, false); after a local
// close it ends the stream (true). A second FIN, or one after reset or closed, is an error.
boost::system::result<bool> streamState::fin() {
  switch (phase_) {
    case streamPhase::synSent:
    case streamPhase::synReceived:
    case streamPhase::established:
      phase_ = streamPhase::remoteClose;
      return false;
    case streamPhase::localClose:
      phase_ = streamPhase::closed;
      return true;
    default:
      return {boost::system::in_place_error, make_error_code(error::unexpectedFlag)};
  }
}

void streamState::rst() { phase_ = streamPhase::reset; }

boost::system::error_code streamState::beginData(std::uint32_t len) {
  if (len > recvWindow_) {
    return make_error_code(error::recvWindowExceeded);
  }
  recvWindow_ -= len;
  // pending_ counts the frame's payload until commitData or consumeDirect accounts for it.
  pending_ = len;
  return {};
}

void streamState::commitData(std::size_t n) {
  buffer_.commit(n);
  // Clamped so that committing more than the frame announced leaves pending_ at zero instead of
  // wrapping.
  pending_ -= static_cast<std::uint32_t>(std::min<std::size_t>(n, pending_));
}

std::optional<std::uint32_t> streamState::windowUpdate(bool flagDue) {
  // Bytes still on their way into the buffer count as buffered, so the window never lets the
  // peer put more than the maximum in flight.
  std::uint64_t held = buffer_.size() + pending_ + std::uint64_t{recvWindow_};
  // With maxWindow_ 262144, after 200000 bytes were buffered and 150000 read, held is 50000 +
  // 62144 = 112144 and delta is 150000, above half (131072), so it is announced and recvWindow_
  // becomes 212144.
  std::uint32_t delta = held >= maxWindow_ ? 0 : static_cast<std::uint32_t>(maxWindow_ - held);
  if (delta < maxWindow_ / 2 && !flagDue) {
    return std::nullopt;
  }
  recvWindow_ += delta;
  return delta;
}

bool streamState::accept() {
  if (phase_ != streamPhase::synReceived) {
    return false;
  }
  phase_ = streamPhase::established;
  return true;
}

closeEffect streamState::close() {
  switch (phase_) {
    case streamPhase::synSent:
    case streamPhase::synReceived:
    case streamPhase::established:
      phase_ = streamPhase::localClose;
      return {.sendFin = true, .reachedClosed = false, .startCloseTimer = true};
    case streamPhase::remoteClose:
      phase_ = streamPhase::closed;
      return {.sendFin = true, .reachedClosed = true, .startCloseTimer = false};
    default:
      return {};
  }
}

bool streamState::closeTimedOut() {
  if (phase_ != streamPhase::localClose) {
    return false;
  }
  phase_ = streamPhase::closed;
  return true;
}

readiness streamState::readable() const {
  // Reset wins over buffered bytes, and buffered bytes are handed out before end of stream is
  // reported.
  if (phase_ == streamPhase::reset) {
    return readiness::reset;
  }
  if (!buffer_.empty()) {
    return readiness::data;
  }
  if (pending_ > 0) {
    return readiness::wait;  // a FIN may come with a payload still arriving
  }
  if (phase_ == streamPhase::remoteClose || phase_ == streamPhase::closed) {
    return readiness::endOfStream;
  }
  return readiness::wait;
}

boost::system::error_code streamState::writable() const {
  switch (phase_) {
    case streamPhase::reset:
      return make_error_code(error::connectionReset);
    case streamPhase::localClose:
    case streamPhase::closed:
      return make_error_code(error::streamClosed);
    default:
      return {};
  }
}

std::size_t streamState::takeSendWindow(std::size_t want) {
  // n never exceeds sendWindow_, so the subtraction cannot go below zero.
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(want, sendWindow_));
  sendWindow_ -= n;
  return n;
}

}  // namespace vesk::mux
