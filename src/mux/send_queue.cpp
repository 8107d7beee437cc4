/*
 * Keeps frames in three lists. pending_ holds frames in push order with rising sequence numbers,
 * inFlight_ holds the batch handed to the writer, and done_ holds a batch whose senders are being
 * told the outcome. The writer calls takeBatch, writes bufs, then finishBatch; failAll empties
 * pending_ after a failure. replies_ counts reply frames in pending_ only: push raises it, and
 * every path that takes a reply out of pending_ lowers it.
 */
#include "mux/send_queue.hpp"

#include <algorithm>

namespace vesk::mux {

std::optional<std::uint64_t> sendQueue::push(frameHeader const& h,
                                             std::span<boost::asio::const_buffer const> payload,
                                             frameSink* sink, frameKind kind) {
  if (kind == frameKind::reply) {
    if (replies_ >= replyLimit) {
      return std::nullopt;
    }
    ++replies_;
  }
  std::uint64_t seq = nextSeq_++;
  // Only a Data frame's length counts as payload bytes; for the other types that field carries a
  // window delta, a ping value or a reason code.
  pending_.push_back(entry{encodeHeader(h), payload, h.type == frameType::data ? h.length : 0,
                           sink, seq, kind});
  return seq;
}

sendQueue::entry* sendQueue::find(std::deque<entry>& in, std::uint64_t seq) {
  // Binary search works because seq numbers only grow and removal keeps the order.
  auto it = std::lower_bound(in.begin(), in.end(), seq,
                             [](entry const& e, std::uint64_t s) { return e.seq < s; });
  return it != in.end() && it->seq == seq ? &*it : nullptr;
}

sendQueue::entry* sendQueue::findInFlight(std::uint64_t seq) {
  // done_ holds the batch whose senders are being told; one of them may give up meanwhile.
  for (auto* batch : {&inFlight_, &done_}) {
    for (auto& e : *batch) {
      if (e.seq == seq) {
        return &e;
      }
    }
  }
  return nullptr;
}

bool sendQueue::remove(std::uint64_t seq) {
  entry* e = find(pending_, seq);
  if (e == nullptr) {
    return false;
  }
  if (e->kind == frameKind::reply) {
    --replies_;
  }
  pending_.erase(pending_.begin() + (e - &pending_.front()));
  return true;
}

void sendQueue::detach(std::uint64_t seq) {
  entry* e = find(pending_, seq);
  if (e == nullptr) {
    e = findInFlight(seq);
  }
  if (e != nullptr) {
    // With a null sink the frame is still written, but no callback reaches a sender that has gone.
    e->sink = nullptr;
  }
}

void sendQueue::takeBatch(std::vector<boost::asio::const_buffer>& bufs, std::size_t maxBytes) {
  inFlight_.clear();
  std::size_t bytes = 0;
  std::size_t count = 0;
  while (!pending_.empty()) {
    entry& e = pending_.front();
    std::size_t size = headerSize + e.payloadBytes;
    std::size_t pieces = 1 + e.payload.size();
    // The first frame is always taken, even if it alone exceeds maxBytes or the buffer limit, so a
    // large frame cannot stall the queue. With maxBytes 64 KiB, a 100 KiB Data frame goes out as a
    // batch of one.
    if (!inFlight_.empty() && (bytes + size > maxBytes || count + pieces > maxBatchBuffers)) {
      break;
    }
    bytes += size;
    count += pieces;
    if (e.kind == frameKind::reply) {
      // A reply leaving pending_ frees room under replyLimit.
      --replies_;
    }
    inFlight_.push_back(e);
    pending_.pop_front();
  }
  // Built after the moves: the headers live in inFlight_, which no longer reallocates.
  bufs.clear();
  // bufs point into inFlight_'s headers and the senders' payloads, so they stay valid only until
  // inFlight_ is cleared.
  for (auto const& e : inFlight_) {
    bufs.emplace_back(e.header.data(), e.header.size());
    for (auto const& p : e.payload) {
      bufs.push_back(p);
    }
  }
}

void sendQueue::finishBatch(boost::system::error_code ec) {
  // A sender may queue its next frame from inside frameWritten(): report from a separate list.
  std::swap(done_, inFlight_);
  inFlight_.clear();
  for (auto const& e : done_) {
    if (e.sink != nullptr) {
      e.sink->frameWritten(ec);
    }
  }
  done_.clear();
}

void sendQueue::failAll(boost::system::error_code ec) {
  while (!pending_.empty()) {
    // Copied and popped before the callback. Frames a sender queues from frameWritten are also
    // failed, because the loop runs until pending_ is empty.
    entry e = pending_.front();
    pending_.pop_front();
    if (e.kind == frameKind::reply) {
      --replies_;
    }
    if (e.sink != nullptr) {
      e.sink->frameWritten(ec);
    }
  }
}

}  // namespace vesk::mux
