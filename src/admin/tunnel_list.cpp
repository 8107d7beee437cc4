/*
 * Measures a round-trip time for each connected client and builds the dashboard's tunnel-list JSON
 * from a snapshot. measureRTTs spawns one pingOne task per client. Each task waits for a semaphore
 * slot, then calls pingMs, which spawns pingInto and waits on a timer that expires at the cutoff
 * or is cancelled when the ping lands. Results are stored by index in a shared pingRound, and the
 * last task to finish wakes measureRTTs. tunnelListJSON takes that vector, one element per client
 * in the same order.
 */
#include "admin/tunnel_list.hpp"

#include "admin/request_info.hpp"
#include "admin/slot_semaphore.hpp"
#include "common/json.hpp"
#include "common/spawn.hpp"
#include "mux/session.hpp"
#include "server/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <charconv>

namespace vesk::dash {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Where a ping delivers its one result; the waiter's timer is cancelled to wake it.
struct pingBox {
  explicit pingBox(asio::any_io_executor ex) : wake(std::move(ex)) {}
  asio::steady_timer wake;
  bool done = false;
  double ms = -1;
};

// Runs detached from pingMs and may outlive its wait, so the shared box keeps the result slot
// alive; a result written after the cutoff is never read. A failed ping leaves ms at -1 but still
// marks the box done.
asio::awaitable<void> pingInto(std::shared_ptr<mux::session> sess, std::shared_ptr<pingBox> box) {
  auto [ec, rtt] = co_await sess->ping();
  if (!ec) {
    auto const micros = std::chrono::duration_cast<std::chrono::microseconds>(rtt).count();
    // Whole microseconds as milliseconds: an RTT of 12345 µs gives 12.345.
    box->ms = static_cast<double>(micros) / 1000.0;
  }
  box->done = true;
  box->wake.cancel();
}

// All the pings of one request: the slots, the results, and how many are still out.
struct pingRound {
  pingRound(asio::any_io_executor ex, std::size_t slots, std::size_t n)
      : sem(ex, slots), rtts(n, -1), left(n), allDone(ex) {}
  slotSemaphore sem;
  std::vector<double> rtts;
  std::size_t left;
  asio::steady_timer allDone;
};

asio::awaitable<void> pingOne(std::shared_ptr<pingRound> round, std::size_t i,
                              std::shared_ptr<mux::session> sess,
                              std::chrono::milliseconds cutoff) {
  // The slot is held only while the ping runs. The count of tasks left falls only after the result
  // is stored.
  co_await round->sem.take();
  auto ping = pingMs(std::move(sess), cutoff);
  round->rtts[i] = co_await std::move(ping);
  round->sem.give();
  if (--round->left == 0) {
    round->allDone.cancel();
  }
}

}  // namespace

asio::awaitable<double> pingMs(std::shared_ptr<mux::session> sess,
                               std::chrono::milliseconds cutoff) {
  if (!sess) {
    co_return -1;
  }
  auto ex = co_await asio::this_coro::executor;
  auto box = std::make_shared<pingBox>(ex);
  box->wake.expires_after(cutoff);
  spawnTask(ex, pingInto(std::move(sess), box), "dashboard ping");
  // This check covers a ping that finished before the wait began, because cancelling a timer wakes
  // only waits already pending.
  if (!box->done) {
    co_await box->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // A wake by expiry leaves done false, so a late ping yields -1.
  co_return box->done ? box->ms : -1;
}

asio::awaitable<std::vector<double>> measureRTTs(std::vector<clientView> const& clients,
                                                 std::chrono::milliseconds cutoff,
                                                 std::size_t slots) {
  auto ex = co_await asio::this_coro::executor;
  auto round = std::make_shared<pingRound>(ex, slots, clients.size());
  // Never expires on its own: only the last pingOne's cancel ends the wait.
  round->allDone.expires_at(std::chrono::steady_clock::time_point::max());
  for (std::size_t i = 0; i < clients.size(); ++i) {
    spawnTask(ex, pingOne(round, i, clients[i].c->sess, cutoff), "dashboard ping slot");
  }
  // With no clients nothing is spawned and left is already 0, so an empty vector comes back at
  // once.
  if (round->left > 0) {
    co_await round->allDone.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return std::move(round->rtts);
}

std::string numberText(double v) {
  char buf[64];
  // Fixed format without a precision gives the shortest text that reads back the same value. A
  // value whose fixed form does not fit the 64-byte buffer is written as -1.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return ec == std::errc{} ? std::string(buf, end) : std::string("-1");
}

namespace {

// A client's counters, each read once, so that its rows and the totals agree.
struct counters {
  std::int64_t requests, toHome, fromHome, streams;
};

counters readCounters(tunnelClient const& c) {
  return {c.requests.load(), c.bytesToHome.load(), c.bytesFromHome.load(), c.activeStreams.load()};
}

// One row: the record's members in their order, then "rttMs" as our own number text (the JSON
// library would write it with an exponent).
std::string rowJSON(std::string_view domain, tunnelClient const& c, std::string const& sub,
                    counters const& n, double rtt) {
  json::object row;
  row["id"] = c.id;
  row["subdomain"] = sub;
  row["url"] = publicURL(sub, domain);
  row["clientIP"] = ipOnly(c.remoteAddr);
  row["connectedAt"] =
      std::chrono::floor<std::chrono::seconds>(c.connectedAt.time_since_epoch()).count();
  row["requests"] = n.requests;
  row["bytesToHome"] = n.toHome;
  row["bytesFromHome"] = n.fromHome;
  row["activeStreams"] = n.streams;
  std::string text = encodeJSON(row);
  text.pop_back();  // the closing brace
  // Turns the encoded "{…,"activeStreams":0}" into "{…,"activeStreams":0,"rttMs":12.345}", so
  // rttMs always comes last.
  return text + ",\"rttMs\":" + numberText(rtt) + "}";
}

}  // namespace

std::string tunnelListJSON(std::string_view domain, reservedStore::names const& reserved,
                           std::vector<clientView> const& clients,
                           std::vector<double> const& rtts) {
  std::int64_t bytes = 0;
  std::int64_t requests = 0;
  std::int64_t rows = 0;
  std::string list;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    // Counters are read once per client and shared by all its rows. The totals count each client
    // once, however many subdomains it serves.
    auto const n = readCounters(*clients[i].c);
    bytes += n.toHome + n.fromHome;
    requests += n.requests;
    for (auto const& sub : clients[i].subs) {
      // rtts.at(i) throws std::out_of_range when rtts has fewer elements than clients. Example:
      // clients with subs {a, b} and {c} give three rows, with stats of 2 clients and 3 tunnels.
      list += (rows++ == 0 ? "[" : ",") + rowJSON(domain, *clients[i].c, sub, n, rtts.at(i));
    }
  }
  json::object answer;
  answer["domain"] = domain;
  json::object names;
  names["base"] = listOrNull(reserved.builtIn);
  names["custom"] = listOrNull(reserved.custom);
  answer["reserved"] = std::move(names);
  json::object stats;  // a table: keys in ascending order
  stats["bytes"] = bytes;
  stats["clients"] = static_cast<std::int64_t>(clients.size());
  stats["requests"] = requests;
  stats["tunnels"] = rows;
  answer["stats"] = std::move(stats);
  std::string text = encodeJSON(answer);
  text.pop_back();
  // With no rows this writes "tunnels":null rather than an empty array; otherwise it closes the
  // list that the first row opened.
  return text + ",\"tunnels\":" + (rows == 0 ? std::string("null") : list + "]") + "}";
}

}  // namespace vesk::dash
