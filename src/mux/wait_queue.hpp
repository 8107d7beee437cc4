#pragma once
// waitQueue: tasks waiting for an event of a session (a stream to accept, a free open slot, work
// for the writer, a ping's answer, the end). Each wait honours its cancellation slot; completions
// are posted, never run inside the call that wakes them. Used only on its executor.

#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <optional>

namespace vesk::mux {

class waitQueue {
 public:
  using handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  explicit waitQueue(boost::asio::any_io_executor ex);
  ~waitQueue();
  waitQueue(waitQueue const&) = delete;
  waitQueue& operator=(waitQueue const&) = delete;

  // Completes with the code given to wakeOne/wakeAll, or operation_aborted when cancelled.
  template <class Token>
  auto wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(init{this}, token);
  }

  void wakeOne(boost::system::error_code ec = {});  // the oldest waiter
  void wakeAll(boost::system::error_code ec = {});
  bool empty() const { return state_->waiters.empty(); }

 private:
  struct waiter {
    std::uint64_t id;
    std::optional<handler> h;  // only emplace/reset: move-assigning this type is unsafe
    boost::asio::any_completion_executor work;
  };
  struct shared {
    boost::asio::any_io_executor ex;
    std::list<waiter> waiters;
    std::uint64_t nextId = 0;
  };
  struct init {
    waitQueue* q;
    template <class Handler>
    void operator()(Handler&& h) const {
      q->waitImpl(handler(std::forward<Handler>(h)));
    }
  };

  void waitImpl(handler h);
  static void complete(shared& s, std::list<waiter>::iterator it, boost::system::error_code ec);

  // Shared with the cancellation handlers, which may outlive the queue.
  std::shared_ptr<shared> state_;
};

}  // namespace vesk::mux
