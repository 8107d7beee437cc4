// The session's reader: reads frame headers from a reusable buffer and hands Data payloads
// straight to their streams.

#include "mux/ping_wait.hpp"
#include "mux/session.hpp"
#include "mux/stream_core.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstring>

namespace vesk::mux {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
constexpr std::size_t readBufferSize = 65536;
}

asio::awaitable<void> session::readLoop(std::shared_ptr<session> /*self: keeps the session alive*/) {
  rbuf_.resize(readBufferSize);
  while (!ended_) {
    if (rend_ - rpos_ < headerSize) {
      if (auto ec = co_await fill(headerSize)) {
        endSession(ec, false);
        break;
      }
    }
    auto h = decodeHeader(std::span<std::uint8_t const, headerSize>(&rbuf_[rpos_], headerSize));
    rpos_ += headerSize;
    if (!h) {
      endSession(h.error(), false);
      break;
    }
    error_code ec;
    switch (h->type) {
      case frameType::data:
      case frameType::windowUpdate:
        ec = co_await streamFrame(*h);
        break;
      case frameType::ping:
        pingFrame(*h);
        break;
      case frameType::goAway:
        goAwayFrame(*h);
        break;
    }
    if (ec && ec.category() == muxCategory()) {
      protocolError(ec);
    } else if (ec) {
      endSession(ec, false);
    }
  }
  taskDone();
}

// Makes at least n unread bytes available in the read buffer.
asio::awaitable<error_code> session::fill(std::size_t n) {
  if (rpos_ == rend_) {
    rpos_ = rend_ = 0;
  } else if (rbuf_.size() - rpos_ < n) {
    std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  while (rend_ - rpos_ < n) {
    auto [ec, got] = co_await transport_->readSome(
        asio::buffer(rbuf_.data() + rend_, rbuf_.size() - rend_));
    if (ec) {
      co_return ec;
    }
    if (got == 0) {
      co_return asio::error::eof;
    }
    rend_ += got;
  }
  co_return error_code{};
}

// Reads and throws away n payload bytes.
asio::awaitable<error_code> session::skip(std::uint32_t n) {
  std::size_t left = n;
  while (left > 0) {
    if (rpos_ == rend_) {
      if (auto ec = co_await fill(1)) {
        co_return ec;
      }
    }
    std::size_t k = std::min(left, rend_ - rpos_);
    rpos_ += k;
    left -= k;
  }
  co_return error_code{};
}

// A Data or Window Update frame: an incoming SYN first, then the stream's flags, window and data.
asio::awaitable<error_code> session::streamFrame(frameHeader const& h) {
  bool data = h.type == frameType::data;
  if ((h.flags & flagSyn) != 0) {
    if (auto ec = incomingSyn(h.streamId)) {
      co_return ec;
    }
  }
  auto it = streams_.find(h.streamId);
  if (it == streams_.end()) {
    if (!data) {
      co_return error_code{};
    }
    co_return co_await skip(h.length);
  }
  auto s = it->second;  // the flags may unregister it
  if ((h.flags & flagAck) != 0) {
    s->peerAck();
  }
  if ((h.flags & flagFin) != 0) {
    if (auto ec = s->peerFin()) {
      co_return ec;
    }
  }
  if ((h.flags & flagRst) != 0) {
    s->peerRst();
  }
  error_code ec;
  if (!data) {
    s->peerWindow(h.length);
  } else if (s->state().phase() == streamPhase::reset) {
    ec = co_await skip(h.length);
  } else if (h.length > 0) {
    ec = s->state().beginData(h.length);
    if (!ec) {
      ec = co_await receiveData(*s, h.length);
    }
  }
  s->dataArrived();
  co_return ec;
}

// Moves len payload bytes into the stream's buffer: small remainders through the read buffer
// (which then also holds the frames behind them), large ones read straight into the stream,
// which its reader may drain meanwhile.
asio::awaitable<error_code> session::receiveData(streamCore& s, std::uint32_t len) {
  auto& st = s.state();
  std::size_t left = len;
  while (left > 0) {
    if (rpos_ == rend_ && left > rbuf_.size() / 2) {
      auto [ec, mine] = co_await receiveDirect(s, left);
      if (ec) {
        co_return ec;
      }
      left -= mine;
      continue;
    }
    if (rpos_ == rend_) {
      if (auto ec = co_await fill(std::min(left, rbuf_.size()))) {
        co_return ec;
      }
    }
    std::size_t k = std::min(left, rend_ - rpos_);
    if (auto target = s.directTarget(); !target.empty()) {
      k = std::min(k, target.size());
      std::memcpy(target.data(), &rbuf_[rpos_], k);
      s.directFilled(k);
    } else {
      auto dst = st.prepareData(k);
      std::memcpy(dst.data(), &rbuf_[rpos_], k);
      st.commitData(k);
    }
    rpos_ += k;
    left -= k;
  }
  co_return error_code{};
}

// One connection read of up to left payload bytes straight into a waiting read's buffer or the
// stream's buffer, with what follows them going into the read buffer. Returns the payload bytes.
asio::awaitable<std::tuple<error_code, std::size_t>> session::receiveDirect(streamCore& s,
                                                                             std::size_t left) {
  auto target = s.directTarget();
  bool direct = !target.empty();
  std::span<std::uint8_t> dst;
  if (direct) {
    dst = target.first(std::min(left, target.size()));
    s.beginDirect();
  } else {
    dst = s.state().prepareData(left);
  }
  rpos_ = rend_ = 0;
  std::array<asio::mutable_buffer, 2> bufs{asio::buffer(dst.data(), dst.size()),
                                           asio::buffer(rbuf_)};
  auto [ec, got] = co_await transport_->readSomeInto(bufs);
  std::size_t mine = ec ? 0 : std::min(got, dst.size());
  if (direct) {
    s.endDirect(mine);
  } else {
    s.state().commitData(mine);
    s.dataArrived();  // the application reads (and gives window back) while the rest arrives
  }
  if (!ec && got == 0) {
    ec = asio::error::eof;
  }
  rend_ = ec ? 0 : got - mine;
  co_return std::tuple{ec, mine};
}

error_code session::incomingSyn(std::uint32_t id) {
  frameHeader rst{.type = frameType::windowUpdate, .flags = flagRst, .streamId = id};
  if (refuseIncoming_) {
    queueControl(rst, frameKind::reply);
    return {};
  }
  if (streams_.contains(id)) {
    return error::duplicateStream;
  }
  if (acceptQueue_.size() >= settings_.acceptBacklog) {
    queueControl(rst, frameKind::reply);  // the session goes on; the opener sees a reset
    return {};
  }
  acceptQueue_.push_back(newStream(id, false));
  acceptWaiters_.wakeOne();
  return {};
}

void session::pingFrame(frameHeader const& h) {
  if ((h.flags & flagSyn) != 0) {
    queueControl({.type = frameType::ping, .flags = flagAck, .length = h.length},
                 frameKind::reply);
    return;
  }
  if ((h.flags & flagAck) == 0) {
    return;
  }
  auto it = pings_.find(h.length);
  if (it == pings_.end()) {
    return;  // an answer nobody waits for
  }
  auto* wait = it->second;
  pings_.erase(it);
  wait->answered = true;
  wait->at = std::chrono::steady_clock::now();
  wait->waiters.wakeAll();
}

void session::goAwayFrame(frameHeader const& h) {
  switch (static_cast<goAwayCode>(h.length)) {
    case goAwayCode::normal:
      remoteGoAway_ = true;  // existing streams go on
      return;
    case goAwayCode::protocolError:
      endSession(error::goAwayProtocolError, false);
      return;
    case goAwayCode::internalError:
      endSession(error::goAwayInternalError, false);
      return;
  }
  endSession(error::unexpectedGoAway, false);
}

}  // namespace vesk::mux
