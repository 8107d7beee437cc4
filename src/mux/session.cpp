/*
 * Runs the session's life cycle, stream opening and accepting, pings and keep-alive. Outgoing
 * frames go through queue_: queueFrame pushes a frame and wakes the writer. sendAndWait makes a
 * sender wait on a ticket until the frame is reported written or the write time-out passes.
 * endSession is the single path to the end: it sets ended_, wakes every waiter and forces streams
 * closed. The spawned tasks count tasks_ down, and waitClosed returns when it reaches zero.
 */
#include "mux/session.hpp"

#include "mux/ping_wait.hpp"
#include "mux/stream_core.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>

namespace vesk::mux {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using boost::system::error_code;
using clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

// The first id at which this end stops opening streams.
constexpr std::uint32_t idLimit = 4294967294u;

// Lets a caller tell a cancelled wait from a plain time-out after a race.
asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

// A sender that waits until the writer has written its frame. Lives in the waiting task.
class session::ticket final : public frameSink {
 public:
  ticket(asio::any_io_executor ex, sendQueue& q) : waiters(std::move(ex)), queue_(q) {}
  // A ticket may be destroyed while the queue still holds its pointer; detaching stops later calls
  // into a dead object. seq 0 means the ticket is not queued or is already detached.
  ~ticket() {
    if (!done && seq != 0) {
      queue_.detach(seq);
    }
  }
  ticket(ticket const&) = delete;
  ticket& operator=(ticket const&) = delete;

  void frameWritten(error_code e) override {
    done = true;
    ec = e;
    writtenAt = clock::now();
    waiters.wakeAll();
  }

  waitQueue waiters;
  bool done = false;
  error_code ec;
  std::uint64_t seq = 0;
  clock::time_point writtenAt;

 private:
  sendQueue& queue_;
};

std::shared_ptr<session> session::create(std::unique_ptr<transport> t, role r, settings s) {
  // privateTag lets make_shared reach the constructor while others must use create(). start()
  // calls shared_from_this, which needs an owning shared_ptr, so it cannot run in the constructor.
  auto sess = std::make_shared<session>(privateTag{}, std::move(t), r, s);
  sess->start();
  return sess;
}

session::session(privateTag, std::unique_ptr<transport> t, role r, settings s)
    : settings_(s),
      role_(r),
      transport_(std::move(t)),
      ex_(transport_->get_executor()),
      addresses_(std::make_shared<addresses const>(
          addresses{transport_->localAddress(), transport_->remoteAddress()})),
      closedWaiters_(ex_),
      acceptWaiters_(ex_),
      nextId_(r == role::client ? 1 : 2),
      slotWaiters_(ex_),
      writerWake_(ex_),
      writeGuard_(ex_),
      flushTimer_(ex_),
      keepAliveTimer_(ex_) {}

session::~session() {
  // Reached without an end only when the event loop is torn down under a running session.
  for (auto& [id, s] : streams_) {
    s->forceClosed();
  }
}

void session::start() {
  auto rethrow = [](std::exception_ptr e) {
    if (e) {
      std::rethrow_exception(e);  // a bug: fail loudly
    }
  };
  // Set before any task is spawned, so waitClosed cannot see zero while tasks are starting.
  tasks_ = settings_.enableKeepAlive ? 3 : 2;
  asio::co_spawn(ex_, readLoop(shared_from_this()), rethrow);
  asio::co_spawn(ex_, writeLoop(shared_from_this()), rethrow);
  if (settings_.enableKeepAlive) {
    asio::co_spawn(ex_, keepAliveLoop(shared_from_this()), rethrow);
  }
}

void session::taskDone() {
  if (--tasks_ == 0) {
    closedWaiters_.wakeAll();
  }
}

std::string session::localAddress() const { return addresses_->local; }
std::string session::remoteAddress() const { return addresses_->remote; }

void session::close() { endSession(error::sessionShutdown, false); }

asio::awaitable<void> session::waitClosed() {
  auto self = shared_from_this();
  while (tasks_ > 0) {
    // An error from the wait, such as cancellation, returns early, before the tasks have stopped.
    auto [ec] = co_await closedWaiters_.wait(as_tuple(use_awaitable));
    if (ec) {
      co_return;
    }
  }
}

// Marks the end, wakes every waiting task and forces every stream closed. With flush the writer
// first writes what is queued (a Go-Away frame), within the write time-out, then closes.
void session::endSession(error_code reason, bool flush) {
  // Idempotent, and the first reason is kept.
  if (ended_) {
    return;
  }
  ended_ = true;
  endReason_ = reason;
  refuseIncoming_ = true;
  // Flushes only when something is queued or being written; otherwise the transport closes at
  // once. The timer bounds the flush. It holds a weak_ptr, so a pending wait does not keep the
  // session alive, and a cancelled wait (ec set) does nothing.
  if (flush && (!queue_.empty() || queue_.writing())) {
    flushing_ = true;
    flushTimer_.expires_after(settings_.connectionWriteTimeout);
    flushTimer_.async_wait([weak = weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (!ec && self) {
        self->closeTransport();
      }
    });
  } else {
    transport_->close();
  }
  keepAliveTimer_.cancel();
  for (auto& [value, wait] : pings_) {
    wait->waiters.wakeAll();
  }
  acceptWaiters_.wakeAll();
  slotWaiters_.wakeAll();
  // Moved out first, so streams_ is already empty while each stream is forced closed.
  auto streams = std::move(streams_);
  streams_.clear();
  acceptQueue_.clear();
  // Every stream that held a slot is gone, so the count starts over.
  slotsUsed_ = 0;
  for (auto& [id, s] : streams) {
    s->forceClosed();
  }
  writerWake_.wakeAll();
}

void session::protocolError(error_code reason) {
  // Queued before endSession, because once ended_ is set queueControl drops frames; flush=true
  // then gets it written.
  queueControl({.type = frameType::goAway,
                .length = static_cast<std::uint32_t>(goAwayCode::protocolError)});
  endSession(reason, true);
}

std::optional<std::uint64_t> session::queueFrame(frameHeader const& h,
                                                 std::span<asio::const_buffer const> payload,
                                                 frameSink* sink) {
  if (ended_) {
    return std::nullopt;
  }
  // An awaited frame is never dropped by the reply limit, so seq is always set here.
  auto seq = queue_.push(h, payload, sink);
  writerWake_.wakeOne();
  return seq;
}

void session::queueControl(frameHeader const& h, frameKind kind) {
  if (ended_) {
    return;
  }
  // An empty result means a reply was dropped at replyLimit, so there is nothing to wake the
  // writer for.
  if (queue_.push(h, {}, nullptr, kind)) {
    writerWake_.wakeOne();
  }
}

asio::awaitable<error_code> session::sendAndWait(frameHeader h, clock::time_point* writtenAt) {
  // Lives in this coroutine frame. Its destructor detaches it if the coroutine ends before the
  // write is reported.
  ticket t(ex_, queue_);
  auto seq = queueFrame(h, {}, &t);
  if (!seq) {
    co_return error::sessionShutdown;
  }
  t.seq = *seq;
  // The write may already be reported, so waiting is skipped.
  if (!t.done) {
    asio::steady_timer timer(ex_, settings_.connectionWriteTimeout);
    co_await (t.waiters.wait(as_tuple(use_awaitable)) ||
              timer.async_wait(as_tuple(use_awaitable)));
  }
  // Still not done: time-out, cancellation, or a wake-up from endSession.
  if (!t.done) {
    // The frame may still be written later; nobody waits for it any more.
    queue_.detach(t.seq);
    t.seq = 0;
    if (ended_) {
      co_return error::sessionShutdown;
    }
    bool stopped = co_await cancelled();
    if (stopped) {
      co_return error_code(asio::error::operation_aborted);
    }
    co_return error_code(error::connectionWriteTimeout);
  }
  if (t.ec) {
    // After the end, any write error is reported as sessionShutdown.
    co_return ended_ ? error_code(error::sessionShutdown) : t.ec;
  }
  if (writtenAt != nullptr) {
    *writtenAt = t.writtenAt;
  }
  co_return error_code{};
}

std::shared_ptr<streamCore> session::newStream(std::uint32_t id, bool opened) {
  auto s = std::make_shared<streamCore>(weak_from_this(), ex_, addresses_, &addresses_->local,
                                        &addresses_->remote, id,
                                        opened ? streamPhase::synSent : streamPhase::synReceived,
                                        settings_);
  streams_.emplace(id, s);
  return s;
}

void session::unregisterStream(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) {
    return;
  }
  // Taken out before erase, so the stream outlives the map entry while releaseSlot uses it.
  auto s = std::move(it->second);
  streams_.erase(it);
  releaseSlot(*s);
}

void session::releaseSlot(streamCore& s) {
  // The flag makes release idempotent; dropStream and unregisterStream may both reach it for one
  // stream.
  if (!s.holdsSlot) {
    return;
  }
  s.holdsSlot = false;
  --slotsUsed_;
  slotWaiters_.wakeOne();
}

// A stream whose SYN or ACK could not be written in time: forgotten here, and reset at the peer
// in case the frame still goes out.
void session::dropStream(streamCore& s) {
  releaseSlot(s);
  // After the end, streams_ is already cleared and every stream forced closed.
  if (ended_) {
    return;
  }
  unregisterStream(s.id());
  s.forceClosed();
  // The reset goes out as a Window Update with RST for that stream id.
  queueControl({.type = frameType::windowUpdate, .flags = flagRst, .streamId = s.id()});
}

asio::awaitable<error_code> session::takeOpenSlot() {
  // At most acceptBacklog streams hold a slot. With a backlog of 256 and 256 held, the next opener
  // waits until releaseSlot wakes it.
  while (slotsUsed_ >= settings_.acceptBacklog) {
    auto [ec] = co_await slotWaiters_.wait(as_tuple(use_awaitable));
    // Checked before ec, because endSession wakes every waiter.
    if (ended_) {
      co_return error::sessionShutdown;
    }
    if (ec) {
      co_return ec;
    }
  }
  ++slotsUsed_;
  co_return error_code{};
}

asio::awaitable<std::tuple<error_code, stream>> session::openStream() {
  auto self = shared_from_this();
  if (ended_) {
    co_return std::tuple{error_code(error::sessionShutdown), stream{}};
  }
  if (remoteGoAway_) {
    co_return std::tuple{error_code(error::remoteGoAway), stream{}};
  }
  if (auto ec = co_await takeOpenSlot()) {
    co_return std::tuple{ec, stream{}};
  }
  // With idLimit 4294967294, a client at 4294967293 still opens; nextId_ then becomes 4294967295,
  // and the next call fails.
  if (nextId_ >= idLimit) {
    // Gives back the slot just taken and passes it to another waiter.
    --slotsUsed_;
    slotWaiters_.wakeOne();
    co_return std::tuple{error_code(error::streamsExhausted), stream{}};
  }
  std::uint32_t id = nextId_;
  nextId_ += 2;
  auto s = newStream(id, true);
  // The slot stays with the stream until releaseSlot is reached through dropStream or
  // unregisterStream.
  s->holdsSlot = true;
  s->startOpenTimer();
  // The SYN travels as a Window Update whose length is the delta the stream state returns.
  auto delta = s->state().windowUpdate(true);
  auto ec = co_await sendAndWait(
      {.type = frameType::windowUpdate, .flags = flagSyn, .streamId = id, .length = *delta});
  if (ec) {
    dropStream(*s);
    co_return std::tuple{ended_ ? error_code(error::sessionShutdown) : ec, stream{}};
  }
  co_return std::tuple{error_code{}, stream(std::move(s))};
}

asio::awaitable<std::tuple<error_code, stream>> session::acceptStream() {
  auto self = shared_from_this();
  while (acceptQueue_.empty()) {
    if (ended_) {
      // A session that has ended reports the reason it ended.
      co_return std::tuple{endReason_, stream{}};
    }
    auto [ec] = co_await acceptWaiters_.wait(as_tuple(use_awaitable));
    // A wake-up during the end loops back, so the caller gets endReason_.
    if (ec && !ended_) {
      co_return std::tuple{ec, stream{}};
    }
  }
  // Checked only once a stream is available, so a cancelled accept leaves the stream queued.
  if (co_await cancelled()) {
    co_return std::tuple{error_code(asio::error::operation_aborted), stream{}};
  }
  auto s = std::move(acceptQueue_.front());
  acceptQueue_.pop_front();
  // The peer reset the stream before it was accepted: it is handed out without an ACK.
  if (s->state().phase() == streamPhase::reset) {
    co_return std::tuple{error_code{}, stream(std::move(s))};  // nothing left to acknowledge
  }
  s->state().accept();
  auto delta = s->state().windowUpdate(true);
  auto ec = co_await sendAndWait({.type = frameType::windowUpdate,
                                  .flags = flagAck,
                                  .streamId = s->id(),
                                  .length = *delta});
  if (ec) {
    dropStream(*s);
    co_return std::tuple{ended_ ? endReason_ : ec, stream{}};
  }
  co_return std::tuple{error_code{}, stream(std::move(s))};
}

asio::awaitable<std::tuple<error_code, std::chrono::nanoseconds>> session::ping() {
  auto self = shared_from_this();
  using result = std::tuple<error_code, std::chrono::nanoseconds>;
  if (ended_) {
    co_return result{error::sessionShutdown, {}};
  }
  // The value wraps at 2^32, so after a wrap a new ping can overwrite an older entry with the same
  // value.
  std::uint32_t value = nextPing_++;
  pingWait wait(ex_);
  pings_[value] = &wait;
  clock::time_point sent;
  auto ec = co_await sendAndWait({.type = frameType::ping, .flags = flagSyn, .length = value},
                                 &sent);
  if (!ec && !wait.answered && !ended_) {
    asio::steady_timer timer(ex_, settings_.connectionWriteTimeout);
    co_await (wait.waiters.wait(as_tuple(use_awaitable)) ||
              timer.async_wait(as_tuple(use_awaitable)));
  }
  // Erased only if the entry still points to this wait, not to a later ping that reused the value.
  if (auto it = pings_.find(value); it != pings_.end() && it->second == &wait) {
    pings_.erase(it);
  }
  if (ended_) {
    co_return result{error::sessionShutdown, {}};
  }
  if (ec) {
    co_return result{ec, {}};
  }
  if (wait.answered) {
    // The reader may see the answer before the writer has reported the write.
    co_return result{error_code{}, std::max(wait.at - sent, clock::duration::zero())};
  }
  if (co_await cancelled()) {
    co_return result{asio::error::operation_aborted, {}};
  }
  // No answer arrived within the write time-out.
  co_return result{error::deadlineReached, {}};
}

asio::awaitable<void> session::keepAliveLoop(std::shared_ptr<session> /*self: keeps the session alive*/) {
  while (!ended_) {
    keepAliveTimer_.expires_after(settings_.keepAliveInterval);
    co_await keepAliveTimer_.async_wait(as_tuple(use_awaitable));
    if (ended_) {
      break;
    }
    auto [ec, rtt] = co_await ping();
    // A sessionShutdown from ping means the end has begun elsewhere; that reason is kept.
    if (ended_ || ec == error::sessionShutdown) {
      break;
    }
    if (ec) {
      // Any other failure, deadlineReached included, ends the session without flushing a Go-Away.
      endSession(error::keepAliveTimeout, false);
      break;
    }
  }
  // Counts this task out, so waitClosed can return once the reader and writer stop too.
  taskDone();
}

}  // namespace vesk::mux
