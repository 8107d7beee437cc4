/*
 * Keeps idle data-stream connections per address so that forwarded requests can reuse them. get
 * takes the newest idle connection and probes it with stillUsable. It closes any that fail the
 * probe and dials a fresh one when none is left. put stores a finished connection unless the
 * per-address limit is reached. One steady timer, armed for the oldest idle entry, closes
 * connections idle longer than idleTimeout. The table and timer live in a shared state object, so
 * the timer handler reaches them only through a weak reference.
 */
#include "server/stream_pool.hpp"

#include "mux/errors.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <unordered_map>
#include <utility>

namespace vesk {

namespace asio = boost::asio;
using clock = std::chrono::steady_clock;

struct streamPool::state {
  explicit state(asio::any_io_executor ex, std::chrono::milliseconds timeout)
      : timer(std::move(ex)), idleTimeout(timeout) {}

  struct idleConn {
    connPtr conn;
    clock::time_point since;
  };
  // Per address, oldest first: reuse takes the newest, the sweep closes from the front.
  std::unordered_map<std::string, std::deque<idleConn>> idle;
  asio::steady_timer timer;
  std::chrono::milliseconds idleTimeout;
  // True while a timer wait is pending; keeps armSweep from starting a second wait.
  bool armed = false;
};

streamPool::streamPool(asio::any_io_executor ex, dialFunction dial, transportSettings s)
    : dial_(std::move(dial)),
      settings_(s),
      st_(std::make_shared<state>(std::move(ex), s.idleTimeout)) {}

streamPool::~streamPool() {
  // Idle connections are closed before the timer is cancelled.
  closeIdle();
  st_->timer.cancel();
}

asio::awaitable<bool> stillUsable(countingConn& conn) {
  if (conn.client().sessionClosed()) {
    co_return false;
  }
  // A read whose deadline has already passed finishes at once: with the deadline error when
  // nothing is there, or with whatever arrived while the connection sat idle. An idle HTTP
  // connection that received anything (even a byte) cannot carry another exchange.
  char probe = 0;
  conn.setReadDeadline(clock::now());
  auto [ec, n] =
      co_await conn.async_read_some(asio::buffer(&probe, 1), asio::as_tuple(asio::use_awaitable));
  // The deadline is cleared again, so the probe does not limit later reads on the connection.
  conn.setReadDeadline(clock::time_point::max());
  // True only when nothing at all arrived and the read ended at the deadline; a clean close, any
  // byte or any other error counts as unusable.
  co_return n == 0 && ec == mux::error::deadlineReached;
}

connPtr streamPool::takeIdle(std::string const& address) {
  auto it = st_->idle.find(address);
  if (it == st_->idle.end()) {
    return nullptr;
  }
  auto conn = std::move(it->second.back().conn);
  it->second.pop_back();
  if (it->second.empty()) {
    // Empty lists are erased so that armSweep, which reads each list's front, does not meet them.
    st_->idle.erase(it);
  }
  return conn;
}

asio::awaitable<result<streamPool::lease>> streamPool::get(std::string address) {
  // Each candidate is looked up afresh because the probe suspends and other requests may change
  // the table meanwhile.
  while (auto conn = takeIdle(address)) {
    if (co_await stillUsable(*conn)) {
      co_return lease{std::move(conn), true};
    }
    conn->close();
  }
  auto fresh = co_await dial(std::move(address));
  co_return fresh;
}

asio::awaitable<result<streamPool::lease>> streamPool::dial(std::string address) {
  auto conn = co_await dial_(std::move(address));
  if (!conn) {
    co_return conn.error();
  }
  co_return lease{std::move(*conn), false};
}

void streamPool::put(std::string const& address, connPtr conn) {
  auto& list = st_->idle[address];
  // Over the limit the returned connection is closed, and the ones already idle are kept.
  if (list.size() >= settings_.maxIdlePerHost) {
    conn->close();
    return;
  }
  list.push_back({std::move(conn), clock::now()});
  armSweep(st_);
}

void streamPool::closeIdle() {
  // Moved out first: closing must not run while the table is being walked.
  auto all = std::move(st_->idle);
  // A moved-from map is valid but unspecified; clear makes it empty for certain.
  st_->idle.clear();
  for (auto& [address, list] : all) {
    for (auto& entry : list) {
      entry.conn->close();
    }
  }
}

std::size_t streamPool::idleCount(std::string const& address) const {
  auto it = st_->idle.find(address);
  // An unknown address reports zero without adding an entry.
  return it == st_->idle.end() ? 0 : it->second.size();
}

void streamPool::armSweep(std::shared_ptr<state> const& st) {
  // An armed timer already fires for an older entry, because entries put later are newer.
  if (st->armed || st->idle.empty()) {
    return;
  }
  auto oldest = clock::time_point::max();
  for (auto const& [address, list] : st->idle) {
    // Each list is oldest first, so its front is the oldest entry for that address.
    oldest = std::min(oldest, list.front().since);
  }
  st->armed = true;
  st->timer.expires_at(oldest + st->idleTimeout);
  // The error code is not checked: whenever the handler runs while the state still exists, it
  // clears armed and sweeps.
  st->timer.async_wait([weak = std::weak_ptr<state>(st)](boost::system::error_code) {
    if (auto self = weak.lock()) {
      self->armed = false;
      sweep(self);
    }
  });
}

void streamPool::sweep(std::shared_ptr<state> const& st) {
  // With a 90-second timeout, an entry put at time 0 is closed by a sweep at time 90 or later.
  auto const limit = clock::now() - st->idleTimeout;
  std::vector<connPtr> expired;
  for (auto it = st->idle.begin(); it != st->idle.end();) {
    auto& list = it->second;
    // Stops at the first entry younger than the limit, because the entries behind it are younger
    // still.
    while (!list.empty() && list.front().since <= limit) {
      expired.push_back(std::move(list.front().conn));
      list.pop_front();
    }
    it = list.empty() ? st->idle.erase(it) : std::next(it);
  }
  for (auto& conn : expired) {
    // Connections are closed only after the walk, so closing cannot disturb the table during
    // iteration.
    conn->close();
  }
  // Re-arms for the oldest entry left; with nothing idle the timer stays unarmed until the next
  // put.
  armSweep(st);
}

}  // namespace vesk
