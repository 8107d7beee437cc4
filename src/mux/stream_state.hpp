#pragma once
// streamState: one stream's protocol state, windows and receive buffer, as pure code without I/O
// or clock. Its owner (streamCore) turns the results into frames, timers and wake-ups.

#include "mux/recv_buffer.hpp"

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vesk::mux {

// Every stream starts with this send and receive window on both ends, without a frame saying so.
inline constexpr std::uint32_t initialWindow = 262144;

enum class streamPhase : std::uint8_t {
  synSent,
  synReceived,
  established,
  localClose,
  remoteClose,
  closed,
  reset,
};

// What a read finds.
enum class readiness { data, endOfStream, reset, wait };

// What closing the stream asks of its owner.
struct closeEffect {
  bool sendFin = false;         // queue a Window Update frame with FIN
  bool reachedClosed = false;   // both ends are done: unregister the stream
  bool startCloseTimer = false; // the peer has not closed yet
};

class streamState {
 public:
  // maxWindow is the maximum receive window; values below the initial window count as it.
  streamState(std::uint32_t id, streamPhase start, std::uint32_t maxWindow = initialWindow);

  std::uint32_t id() const { return id_; }
  streamPhase phase() const { return phase_; }
  std::uint64_t sendWindow() const { return sendWindow_; }
  std::uint32_t recvWindow() const { return recvWindow_; }
  std::size_t buffered() const { return buffer_.size(); }

  // Flags from the peer, applied in the order ACK, FIN, RST.
  bool ack();  // true when SYN sent became established
  // true when the stream reached closed; error::unexpectedFlag where a FIN is not allowed.
  boost::system::result<bool> fin();
  void rst();

  // A Window Update frame from the peer.
  void growSendWindow(std::uint32_t n) { sendWindow_ += n; }

  // A Data frame of len bytes from the peer: error::recvWindowExceeded when it does not fit the
  // receive window; otherwise the window shrinks and len bytes are expected through
  // prepareData/commitData.
  boost::system::error_code beginData(std::uint32_t len);
  std::span<std::uint8_t> prepareData(std::size_t n) { return buffer_.prepare(n); }
  void commitData(std::size_t n);
  // n bytes of the current Data frame went straight to a waiting reader, past the buffer.
  void consumeDirect(std::size_t n) { pending_ -= static_cast<std::uint32_t>(n); }

  // The window rule: the increase to announce, when it is at least half the maximum window or a
  // SYN or ACK flag is due; the receive window grows by it. Empty when nothing is to be sent.
  std::optional<std::uint32_t> windowUpdate(bool flagDue);

  bool accept();  // SYN received becomes established; false in other states
  closeEffect close();
  bool closeTimedOut();  // local close becomes closed (an RST is due); false in other states
  void forceClose() {
    phase_ = streamPhase::closed;
    pending_ = 0;  // the rest of a frame being read will not come
  }

  readiness readable() const;
  std::size_t read(std::span<std::uint8_t> out) { return buffer_.read(out); }
  // error::connectionReset after RST, error::streamClosed once this end closed; empty otherwise.
  boost::system::error_code writable() const;
  // Takes up to want bytes of send window for one Data frame.
  std::size_t takeSendWindow(std::size_t want);
  void returnSendWindow(std::size_t n) { sendWindow_ += n; }

 private:
  std::uint32_t id_;
  streamPhase phase_;
  std::uint32_t maxWindow_;
  std::uint64_t sendWindow_ = initialWindow;  // wide: a peer may grant more than 4 GiB in sum
  std::uint32_t recvWindow_ = initialWindow;
  std::uint32_t pending_ = 0;  // bytes of the current Data frame not yet in the buffer
  recvBuffer buffer_;
};

}  // namespace vesk::mux
