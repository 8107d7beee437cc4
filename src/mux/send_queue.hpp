#pragma once
// sendQueue: the frames waiting for the session's writer, in queue order, and the batch being
// written. Payloads are referenced, not copied: their senders keep them alive until told the
// frame was written. Owned by the session; used only on its executor.

#include "mux/frame.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace vesk::mux {

// Told once whether a frame was written. Implemented by the senders that wait.
class frameSink {
 public:
  virtual void frameWritten(boost::system::error_code ec) = 0;

 protected:
  ~frameSink() = default;
};

// Frames the peer provokes (ping answers, refusals) and that nobody waits for.
enum class frameKind { awaited, control, reply };

class sendQueue {
 public:
  // Queues a frame and returns its sequence number. A reply is dropped (empty result) while
  // replyLimit replies already wait: a peer that sends but never reads must not grow the queue.
  std::optional<std::uint64_t> push(frameHeader const& h,
                                    std::span<boost::asio::const_buffer const> payload,
                                    frameSink* sink, frameKind kind = frameKind::awaited);
  // Takes a queued frame back before the writer has it. False once it is being written.
  bool remove(std::uint64_t seq);
  // The frame stays queued but its sender no longer waits.
  void detach(std::uint64_t seq);

  bool empty() const { return pending_.empty(); }
  bool writing() const { return !inFlight_.empty(); }

  // Moves queued frames (at least one, then while they fit maxBytes) into the batch and fills
  // bufs with their headers and payloads in order.
  void takeBatch(std::vector<boost::asio::const_buffer>& bufs, std::size_t maxBytes);
  // Reports the batch's outcome to its senders and empties it.
  void finishBatch(boost::system::error_code ec);
  // Reports ec to the sender of every queued frame and empties the queue.
  void failAll(boost::system::error_code ec);

  static constexpr std::size_t replyLimit = 1024;
  static constexpr std::size_t maxBatchBuffers = 512;

 private:
  struct entry {
    headerBytes header;
    std::span<boost::asio::const_buffer const> payload;
    std::size_t payloadBytes;
    frameSink* sink;
    std::uint64_t seq;
    frameKind kind;
  };

  entry* find(std::deque<entry>& in, std::uint64_t seq);
  entry* findInFlight(std::uint64_t seq);

  std::deque<entry> pending_;
  std::vector<entry> inFlight_;
  std::vector<entry> done_;  // the batch being reported; kept for its storage
  std::uint64_t nextSeq_ = 1;
  std::size_t replies_ = 0;
};

}  // namespace vesk::mux
