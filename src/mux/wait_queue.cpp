/*
 * Parks completion handlers in a list in arrival order and completes them by posting to the
 * queue's executor, with the code given at wake time or operation_aborted on cancellation. Each
 * waiter carries a per-queue id, so a cancellation handler can find its own entry without holding
 * an iterator.
 */
#include "mux/wait_queue.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace vesk::mux {

waitQueue::waitQueue(boost::asio::any_io_executor ex) : state_(std::make_shared<shared>()) {
  state_->ex = std::move(ex);
}

// Waiters left at destruction belong to tasks torn down with the event loop; their handlers are
// destroyed, not called.
waitQueue::~waitQueue() = default;

void waitQueue::waitImpl(handler h) {
  auto& s = *state_;
  // Keeps the handler's executor counted as having outstanding work until the waiter is erased.
  auto work = boost::asio::prefer(boost::asio::get_associated_executor(h, s.ex),
                                  boost::asio::execution::outstanding_work.tracked);
  auto slot = boost::asio::get_associated_cancellation_slot(h);
  std::uint64_t id = s.nextId++;
  auto& w = s.waiters.emplace_back();
  w.id = id;
  w.h.emplace(std::move(h));
  w.work = std::move(work);
  if (slot.is_connected()) {
    std::weak_ptr<shared> weak = state_;
    slot.assign([weak, id](boost::asio::cancellation_type) {
      auto st = weak.lock();
      if (!st) {
        return;
      }
      // A waiter already woken is no longer in the list, so a late cancellation finds nothing and
      // does nothing.
      for (auto it = st->waiters.begin(); it != st->waiters.end(); ++it) {
        if (it->id == id) {
          complete(*st, it, boost::asio::error::operation_aborted);
          return;
        }
      }
    });
  }
}

void waitQueue::complete(shared& s, std::list<waiter>::iterator it, boost::system::error_code ec) {
  // The handler is moved out before erase so it outlives the list node, then posted so it never
  // runs inside the caller.
  handler h = std::move(*it->h);
  it->h.reset();
  s.waiters.erase(it);
  boost::asio::post(s.ex, boost::asio::append(std::move(h), ec));
}

void waitQueue::wakeOne(boost::system::error_code ec) {
  if (!state_->waiters.empty()) {
    complete(*state_, state_->waiters.begin(), ec);
  }
}

void waitQueue::wakeAll(boost::system::error_code ec) {
  while (!state_->waiters.empty()) {
    complete(*state_, state_->waiters.begin(), ec);
  }
}

}  // namespace vesk::mux
