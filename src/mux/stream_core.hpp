#pragma once
// streamCore: the shared state behind stream handles: protocol state, the pending read and write,
// deadlines and timers. Held by the session's table while registered and by every handle; it
// refers to its session weakly. Used only on the session's executor.

#include "mux/send_queue.hpp"
#include "mux/settings.hpp"
#include "mux/stream.hpp"
#include "mux/stream_state.hpp"

#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace vesk::mux {

class session;
class streamCore;

// The pending read and write of a stream (declared outside streamCore so that their member
// initialisers are usable inside it).
struct streamReadOp {
  boost::asio::mutable_buffer buf;
  std::optional<ioHandler> h;
  boost::asio::any_completion_executor work;  // keeps the event loop running meanwhile
  std::shared_ptr<streamCore> self;  // an I/O object lives while its operation is pending
};

enum class writeStage { idle, waitWindow, queued };

struct streamWriteOp {
  writePieces w;
  std::size_t total = 0;
  std::size_t sent = 0;
  std::array<boost::asio::const_buffer, writePieces::maxPieces> slices{};
  std::size_t sliceCount = 0;
  std::size_t chunk = 0;
  writeStage stage = writeStage::idle;
  std::uint64_t seq = 0;
  std::chrono::steady_clock::time_point frameLimit;
  // Set when the write was stopped while its frame was being written: ends it afterwards.
  boost::system::error_code stopWith;
  std::optional<ioHandler> h;
  boost::asio::any_completion_executor work;
  std::shared_ptr<streamCore> self;
};

class streamCore final : public std::enable_shared_from_this<streamCore>, private frameSink {
 public:
  using clock = std::chrono::steady_clock;

  streamCore(std::weak_ptr<session> owner, boost::asio::any_io_executor ex,
             std::shared_ptr<void const> addresses, std::string const* local,
             std::string const* remote, std::uint32_t id, streamPhase start,
             settings const& config);

  std::uint32_t id() const { return state_.id(); }
  streamState& state() { return state_; }
  boost::asio::any_io_executor const& executor() const { return ex_; }
  bool holdsSlot = false;  // one of the session's open slots, until the ACK arrives

  // Frames from the peer (the session's reader).
  void peerAck();
  boost::system::error_code peerFin();
  void peerRst();
  void peerWindow(std::uint32_t n);
  // The reader calls this after the flags and payload of a frame: a FIN with data must not end
  // a waiting read before the data is in.
  void dataArrived() { tryRead(); }
  // Payload may go straight into a waiting read's buffer while nothing is buffered before it,
  // saving a copy. directTarget() is that buffer (empty when not allowed); directFilled() hands
  // over bytes already copied there; beginDirect/endDirect bracket a connection read into it,
  // during which the read cannot end (the connection holds its buffer).
  std::span<std::uint8_t> directTarget();
  void directFilled(std::size_t n);
  void beginDirect();
  void endDirect(std::size_t n);
  void forceClosed();  // the session ended, or the stream's opening or accepting failed
  void startOpenTimer();

  // The application's side.
  void readSome(boost::asio::mutable_buffer b, ioHandler h);
  void writeSome(writePieces const& w, ioHandler h);
  void close();
  void setReadDeadline(clock::time_point t);
  void setWriteDeadline(clock::time_point t);
  std::string localAddress() const { return *local_; }
  std::string remoteAddress() const { return *remote_; }

 private:
  enum class lifeTimer { none, open, close };
  using readOp = streamReadOp;
  using writeOp = streamWriteOp;

  void frameWritten(boost::system::error_code ec) override;
  bool tryRead();
  void finishRead(boost::system::error_code ec, std::size_t n);
  void stopRead(boost::system::error_code ec);
  void stepWrite();
  bool queueChunk(session& sess);
  void finishWrite(boost::system::error_code ec);
  void wakeWriter();
  void giveUpWrite(boost::system::error_code ec);
  void onReadTimer(std::uint64_t gen);
  void onWriteTimer(std::uint64_t gen);
  void onLifeTimer(std::uint64_t gen);
  void armRead();
  void armWrite();
  void startLifeTimer(lifeTimer kind, clock::duration d);
  void stopLifeTimer();
  void sendWindowUpdate();
  void unregister();
  void post(ioHandler h, boost::system::error_code ec, std::size_t n);

  std::weak_ptr<session> owner_;
  boost::asio::any_io_executor ex_;
  std::shared_ptr<void const> addresses_;  // keeps local_ and remote_ alive
  std::string const* local_;
  std::string const* remote_;
  settings const config_;
  streamState state_;

  std::optional<readOp> read_;
  std::optional<writeOp> write_;
  std::uint64_t readGen_ = 0;
  bool directRead_ = false;          // a connection read fills the pending read's buffer
  std::uint64_t directGen_ = 0;
  boost::system::error_code readStop_;  // a deadline or cancellation that came meanwhile
  std::uint64_t writeGen_ = 0;
  clock::time_point readDeadline_ = clock::time_point::max();
  clock::time_point writeDeadline_ = clock::time_point::max();
  std::optional<boost::asio::steady_timer> readTimer_;
  std::optional<boost::asio::steady_timer> writeTimer_;
  std::optional<boost::asio::steady_timer> lifeTimer_;
  lifeTimer lifeKind_ = lifeTimer::none;
  std::uint64_t lifeGen_ = 0;
};

}  // namespace vesk::mux
