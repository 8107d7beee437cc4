// Multiplexer throughput and latency over loopback TCP, beside a raw TCP socket copying the same
// bytes. Both ends run on one event-loop thread, as in the program. After the table it prints
// the two ratios the multiplexer is held to.

#include "mux/session.hpp"
#include "mux/transport.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace mux = vesk::mux;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// Each read or write asks for at most this much, so one 256 MiB transfer takes at least 1024 calls
// in each direction.
constexpr std::size_t chunkSize = 256 * 1024;
// 268,435,456 bytes a run; every benchmark's byte count and each ratio printed by main rest on
// this one figure.
constexpr std::size_t transferBytes = std::size_t{256} << 20;

// An acceptor bound to port 0 gets a free port, the client connects synchronously and accept()
// returns the other end; the acceptor is closed on return, but the pair stays connected.
std::pair<tcp::socket, tcp::socket> loopbackPair(asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket a(io);
  a.connect(acceptor.local_endpoint());
  tcp::socket b = acceptor.accept();
  for (auto* s : {&a, &b}) {
    // Nagle is off so small frames are not held back, and both kernel buffers are asked for 4 MiB
    // (4 << 20) so they are not the limit; the kernel may grant another size.
    s->set_option(tcp::no_delay(true));
    s->set_option(asio::socket_base::send_buffer_size(4 << 20));
    s->set_option(asio::socket_base::receive_buffer_size(4 << 20));
  }
  return {std::move(a), std::move(b)};
}

// Runs the io_context one handler at a time only until the spawned task's completion handler has
// run, so other work left on the context, such as a session's own tasks, does not keep it from
// returning; the task's exception, if any, is rethrown here.
void runTask(asio::io_context& io, awaitable<void> task) {
  bool done = false;
  std::exception_ptr failure;
  io.restart();  // the previous task may have left it out of work, hence stopped
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    done = true;
    failure = e;
  });
  while (!done) {
    io.run_one();
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
}

// One buffer for all writers and one for all readers: the bytes are not checked here, and
// per-task buffers would measure the allocator.
std::vector<char> sendBuffer(chunkSize, 'b');
std::vector<char> recvBuffer(chunkSize);

template <class Stream>
awaitable<void> sendBytes(Stream& s, std::size_t total) {
  // write_some may take fewer bytes than asked, hence the loop; min() keeps the last call inside
  // total, e.g. 300 KiB left gives 256 KiB and then 44 KiB.
  auto& buf = sendBuffer;
  while (total > 0) {
    std::size_t n = co_await s.async_write_some(asio::buffer(buf.data(), std::min(total, buf.size())),
                                                use_awaitable);
    total -= n;
  }
}

template <class Stream>
awaitable<void> recvBytes(Stream& s, std::size_t total) {
  auto& buf = recvBuffer;
  while (total > 0) {
    // Each read may fill the whole buffer, so this counts down correctly only when the peer sends
    // exactly total bytes.
    total -= co_await s.async_read_some(asio::buffer(buf), use_awaitable);
  }
}

// The multiplexer's flow control alone, without the multiplexer: the sender may have at most
// 256 KiB unacknowledged, and the receiver gives credit back in steps of at least 128 KiB. This is
// the ceiling one stream can reach on this machine, whatever the implementation.
struct windowedSender {
  // The sender's socket, which also carries the receiver's 4-byte grants back to windowedCredits.
  tcp::socket& s;
  // Bytes the sender may still write before the next grant; starts at the full 256 KiB window.
  std::size_t credit = 256 * 1024;
  // Used only as a wake-up: waited on at time_point::max() and cancelled by each grant.
  asio::steady_timer creditCame;
};

awaitable<void> windowedSend(windowedSender& w, std::size_t total) {
  while (total > 0) {
    // The wait ends with operation_aborted when windowedCredits cancels the timer; as_tuple keeps
    // that from throwing, and the loop checks credit again.
    while (w.credit == 0) {
      w.creditCame.expires_at(asio::steady_timer::time_point::max());
      co_await w.creditCame.async_wait(asio::as_tuple(use_awaitable));
    }
    // Example: 1 MiB left with 100 KiB of credit writes 100 KiB; async_write sends all n bytes
    // before credit is lowered.
    std::size_t n = std::min({total, w.credit, sendBuffer.size()});
    co_await asio::async_write(w.s, asio::buffer(sendBuffer.data(), n), use_awaitable);
    w.credit -= n;
    total -= n;
  }
}

// Reads grants as raw host-order uint32 values, which works because both ends are on this machine,
// and stops once the grants add up to total.
awaitable<void> windowedCredits(windowedSender& w, std::size_t total) {
  std::uint32_t grant = 0;
  while (total > 0) {
    co_await asio::async_read(w.s, asio::buffer(&grant, sizeof grant), use_awaitable);
    w.credit += grant;
    total -= grant;
    w.creditCame.cancel();
  }
}

// Grants once at least 128 KiB is unacknowledged, and at the very end so that windowedCredits'
// total reaches zero; reads of 100 KiB and then 60 KiB give one grant of 160 KiB.
awaitable<void> windowedReceive(tcp::socket& s, std::size_t total) {
  std::size_t unacked = 0;
  while (total > 0) {
    std::size_t n = co_await s.async_read_some(asio::buffer(recvBuffer), use_awaitable);
    total -= n;
    unacked += n;
    if (unacked >= 128 * 1024 || total == 0) {
      // At most 256 KiB can be outstanding, so the count always fits in 32 bits.
      auto grant = static_cast<std::uint32_t>(unacked);
      unacked = 0;
      co_await asio::async_write(s, asio::buffer(&grant, sizeof grant), use_awaitable);
    }
  }
}

void windowedTcp(benchmark::State& state) {
  asio::io_context io;
  auto [a, b] = loopbackPair(io);
  windowedSender w{a, 256 * 1024, asio::steady_timer(io)};
  for (auto _ : state) {
    // Each run starts with the full window.
    w.credit = 256 * 1024;
    // The && operator runs all three tasks at once on the one thread and finishes when all have;
    // if one throws, the others are cancelled and the exception is rethrown.
    runTask(io, windowedSend(w, transferBytes) && windowedCredits(w, transferBytes) &&
                    windowedReceive(b, transferBytes));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * transferBytes));
}

// Declared after the io_context in each benchmark, so it is destroyed first and both sessions are
// closed while the context still exists.
struct sessions {
  std::shared_ptr<mux::session> client;
  std::shared_ptr<mux::session> server;
  ~sessions() {
    client->close();
    server->close();
  }
};

sessions connectSessions(asio::io_context& io) {
  auto [a, b] = loopbackPair(io);
  mux::settings s;
  // With keep-alive off, no pings share the connection with the measured traffic.
  s.enableKeepAlive = false;
  return {mux::session::create(mux::makeTransport(std::move(a)), mux::role::client, s),
          mux::session::create(mux::makeTransport(std::move(b)), mux::role::server, s)};
}

// Each stream is opened on the client and then accepted on the server in turn; afterwards, one
// sender and one receiver per stream run at once, and the streams are closed when all have ended.
awaitable<void> streamTransfer(sessions& ss, std::size_t streams, std::size_t each) {
  std::vector<mux::stream> out;
  std::vector<mux::stream> in;
  for (std::size_t i = 0; i < streams; ++i) {
    auto [ec, s] = co_await ss.client->openStream();
    auto [ec2, t] = co_await ss.server->acceptStream();
    if (ec || ec2) {
      throw std::runtime_error("open or accept failed");
    }
    out.push_back(s);
    in.push_back(t);
  }
  auto ex = co_await asio::this_coro::executor;
  // One count per spawned task, e.g. 128 for 64 streams; finished ignores the exception, so a
  // failed task still counts.
  std::size_t left = 2 * streams;
  // A timer at time_point::max() acts as an event: cancel() in finished is the only thing that
  // ends the wait.
  asio::steady_timer allDone(ex, asio::steady_timer::time_point::max());
  auto finished = [&](std::exception_ptr) {
    if (--left == 0) {
      allDone.cancel();
    }
  };
  for (std::size_t i = 0; i < streams; ++i) {
    // The tasks hold references into out and in; neither vector grows after this, and this
    // coroutine waits for every task before they go out of scope.
    asio::co_spawn(ex, sendBytes(out[i], each), finished);
    asio::co_spawn(ex, recvBytes(in[i], each), finished);
  }
  co_await allDone.async_wait(asio::as_tuple(use_awaitable));
  for (auto& s : out) {
    s.close();
  }
  for (auto& s : in) {
    s.close();
  }
}

void rawTcp(benchmark::State& state) {
  asio::io_context io;
  auto [a, b] = loopbackPair(io);
  for (auto _ : state) {
    runTask(io, sendBytes(a, transferBytes) && recvBytes(b, transferBytes));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * transferBytes));
}

void muxStreams(benchmark::State& state) {
  asio::io_context io;
  auto ss = connectSessions(io);
  auto streams = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    // Each stream carries an equal share, e.g. 64 × 4 MiB, so every variant moves the same 256 MiB
    // as raw TCP.
    runTask(io, streamTransfer(ss, streams, transferBytes / streams));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * transferBytes));
}

awaitable<void> openAndClose(sessions& ss) {
  auto [ec, s] = co_await ss.client->openStream();
  auto [ec2, t] = co_await ss.server->acceptStream();
  if (ec || ec2) {
    throw std::runtime_error("open or accept failed");
  }
  s.close();
  t.close();
}

void muxOpenClose(benchmark::State& state) {
  asio::io_context io;
  auto ss = connectSessions(io);
  for (auto _ : state) {
    runTask(io, openAndClose(ss));
  }
  // One item is one open, accept and close of both ends.
  state.SetItemsProcessed(state.iterations());
}

awaitable<void> pingOnce(sessions& ss) {
  // The measured RTT is unused; the benchmark's own wall-clock time is the result.
  auto [ec, rtt] = co_await ss.client->ping();
  if (ec) {
    throw std::runtime_error("ping failed: " + ec.message());
  }
}

void muxPing(benchmark::State& state) {
  asio::io_context io;
  auto ss = connectSessions(io);
  for (auto _ : state) {
    runTask(io, pingOnce(ss));
  }
}

// UseRealTime adds the "/real_time" suffix that main looks up, and measures wall time, which
// covers the kernel and the event loop.
BENCHMARK(rawTcp)->Name("raw_tcp_copy")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(windowedTcp)->Name("raw_tcp_256k_window")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(muxStreams)->Name("mux_streams")->Arg(1)->Arg(64)->UseRealTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK(muxOpenClose)->Name("mux_open_close")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(muxPing)->Name("mux_ping_round_trip")->UseRealTime()->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's throughput so that the ratios can be printed after the table.
class ratioReporter : public benchmark::ConsoleReporter {
 public:
  // Only plain iteration runs are kept, not aggregates such as the mean; with repetitions, the
  // last run of each name wins.
  void ReportRuns(std::vector<Run> const& runs) override {
    for (auto const& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end() && r.run_type == Run::RT_Iteration) {
        rates[r.benchmark_name()] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

// Each ratio is printed only when both its benchmarks ran, so a filter that leaves one out just
// drops that line.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ratioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto const& r = reporter.rates;
  auto raw = r.find("raw_tcp_copy/real_time");
  auto one = r.find("mux_streams/1/real_time");
  auto many = r.find("mux_streams/64/real_time");
  if (raw != r.end() && one != r.end()) {
    // E.g. one stream at 2.1 GB/s against raw TCP at 3.0 GB/s prints 70.0%.
    std::printf("one stream / raw TCP:      %5.1f%%  (goal >= 70%%)\n",
                100.0 * one->second / raw->second);
  }
  auto windowed = r.find("raw_tcp_256k_window/real_time");
  if (windowed != r.end() && one != r.end()) {
    std::printf("one stream / windowed TCP: %5.1f%%  (the flow control's own cost excluded)\n",
                100.0 * one->second / windowed->second);
  }
  if (one != r.end() && many != r.end()) {
    std::printf("64 streams / one stream:   %5.1f%%  (goal >= 90%%)\n",
                100.0 * many->second / one->second);
  }
  benchmark::Shutdown();
  return 0;
}
