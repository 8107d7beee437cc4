#pragma once
// session: one multiplexed session over one transport, shared by many tasks through shared_ptr.
// From create() on it runs a reader, a writer and a keep-alive coroutine on the transport's
// executor; every member is used only on that executor (one event-loop thread, no locks).

#include "mux/errors.hpp"
#include "mux/frame.hpp"
#include "mux/send_queue.hpp"
#include "mux/settings.hpp"
#include "mux/stream.hpp"
#include "mux/transport.hpp"
#include "mux/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace vesk::mux {

struct pingWait;
class streamCore;

class session : public std::enable_shared_from_this<session> {
  struct privateTag {};

 public:
  static std::shared_ptr<session> create(std::unique_ptr<transport> t, role r, settings s = {});
  session(privateTag, std::unique_ptr<transport> t, role r, settings s);
  ~session();
  session(session const&) = delete;
  session& operator=(session const&) = delete;

  // Returns once the SYN is written; the ACK is not awaited.
  boost::asio::awaitable<std::tuple<boost::system::error_code, stream>> openStream();
  // The next stream the peer opened, after its ACK is written.
  boost::asio::awaitable<std::tuple<boost::system::error_code, stream>> acceptStream();
  // Round trip from the moment the Ping frame was written to the arrival of its answer.
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::chrono::nanoseconds>> ping();
  void close();  // idempotent; no Go-Away, no FIN; every stream forced closed
  bool isClosed() const { return ended_; }
  boost::system::error_code endReason() const { return endReason_; }  // first reason wins
  boost::asio::awaitable<void> waitClosed();  // returns once the session's tasks have stopped
  boost::asio::any_io_executor get_executor() const { return ex_; }
  std::string localAddress() const;
  std::string remoteAddress() const;

  // For tests: registered streams, and the next id this end hands out.
  std::size_t streamCount() const { return streams_.size(); }
  void setNextStreamId(std::uint32_t id) { nextId_ = id; }

 private:
  friend class streamCore;
  struct addresses {
    std::string local;
    std::string remote;
  };
  class ticket;

  void start();
  void taskDone();
  void endSession(boost::system::error_code reason, bool flush);
  void protocolError(boost::system::error_code reason);

  // Frame queue, for this file and streamCore.
  std::optional<std::uint64_t> queueFrame(frameHeader const& h,
                                          std::span<boost::asio::const_buffer const> payload,
                                          frameSink* sink);
  void queueControl(frameHeader const& h, frameKind kind = frameKind::control);
  bool abandonFrame(std::uint64_t seq) { return queue_.remove(seq); }
  // Queues a frame and waits until it is written, at most the write time-out.
  boost::asio::awaitable<boost::system::error_code> sendAndWait(
      frameHeader h, std::chrono::steady_clock::time_point* writtenAt = nullptr);
  void unregisterStream(std::uint32_t id);
  void releaseSlot(streamCore& s);
  void dropStream(streamCore& s);
  boost::asio::awaitable<boost::system::error_code> takeOpenSlot();
  std::shared_ptr<streamCore> newStream(std::uint32_t id, bool opened);

  // Tasks.
  boost::asio::awaitable<void> readLoop(std::shared_ptr<session> self);
  boost::asio::awaitable<void> writeLoop(std::shared_ptr<session> self);
  boost::asio::awaitable<void> keepAliveLoop(std::shared_ptr<session> self);

  // Reader steps (session_reader.cpp).
  boost::asio::awaitable<boost::system::error_code> fill(std::size_t n);
  boost::asio::awaitable<boost::system::error_code> skip(std::uint32_t n);
  boost::asio::awaitable<boost::system::error_code> streamFrame(frameHeader const& h);
  boost::asio::awaitable<boost::system::error_code> receiveData(streamCore& s, std::uint32_t len);
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> receiveDirect(
      streamCore& s, std::size_t left);
  boost::system::error_code incomingSyn(std::uint32_t id);
  void pingFrame(frameHeader const& h);
  void goAwayFrame(frameHeader const& h);
  void armWriteGuard(std::chrono::steady_clock::time_point at);
  void onWriteGuard(std::uint64_t gen);
  void closeTransport() { transport_->close(); }

  settings settings_;
  role role_;
  std::unique_ptr<transport> transport_;
  boost::asio::any_io_executor ex_;
  std::shared_ptr<addresses const> addresses_;

  bool ended_ = false;
  boost::system::error_code endReason_;
  bool flushing_ = false;       // a Go-Away is queued: write it before closing the connection
  bool remoteGoAway_ = false;   // the peer accepts no further streams
  bool refuseIncoming_ = false; // after a protocol error, incoming SYNs are answered with RST
  int tasks_ = 0;
  waitQueue closedWaiters_;

  std::unordered_map<std::uint32_t, std::shared_ptr<streamCore>> streams_;
  std::deque<std::shared_ptr<streamCore>> acceptQueue_;
  waitQueue acceptWaiters_;
  std::uint32_t nextId_;
  std::size_t slotsUsed_ = 0;
  waitQueue slotWaiters_;

  sendQueue queue_;
  waitQueue writerWake_;
  std::vector<boost::asio::const_buffer> batch_;
  // Bounds one write of the connection. Armed at most once per time-out period, not per write:
  // it checks the batch being written when it fires.
  boost::asio::steady_timer writeGuard_;
  bool guardArmed_ = false;
  bool batchWriting_ = false;
  std::uint64_t batchGen_ = 0;
  std::chrono::steady_clock::time_point batchStart_;
  boost::asio::steady_timer flushTimer_;

  std::vector<std::uint8_t> rbuf_;
  std::size_t rpos_ = 0;
  std::size_t rend_ = 0;

  std::uint32_t nextPing_ = 0;
  std::unordered_map<std::uint32_t, pingWait*> pings_;
  boost::asio::steady_timer keepAliveTimer_;
};

}  // namespace vesk::mux
